// Reading entries: through local temporary files with and without a shadow
// (ranged requests for the cloud bytes), linked and in-memory content, and
// corrupted entries.
#include <gtest/gtest.h>

#include <algorithm>

#include "transfers/download/downloader_table.hpp"
#include "vfs/entry/attached.hpp"
#include "vfs/entry/create.hpp"
#include "vfs/entry/read.hpp"
#include "vfs/entry/write.hpp"
#include "entry_test_support.hpp"
#include "vfs/local_tmp_file.hpp"

namespace cloudapi {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::Task;
using cloudapi::kit::VPath;
using cloudapi::transfers::download::downloaders;
using cloudapi::vfs::FilledRanges;
using cloudapi::vfs::fh_table;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::get_subfiles;
using cloudapi::vfs::new_local_tmp_file;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::FlagCell;
using cloudapi::vfs::entry::create_file_with_api;
using cloudapi::vfs::entry::entry_read;
using cloudapi::vfs::entry::entry_truncate;
using cloudapi::vfs::entry::entry_write;
using cloudapi::vfs::entry::open_entry_for_read;
using cloudapi::vfs::entry::read_file_range;
using cloudapi::vfs::entry::remove_downloader;

namespace {

using testing::bytes_of;
using testing::EntryTest;
using testing::run;
using testing::text_of;

// Files are put into a fake storage, listed into the tree and then changed locally, and the tests
// check which bytes a read returns and which ranges were asked of the server. The fixture's read
// goes both through an open handle and directly, and demands the same result from each. Where a
// local file has a shadow, bytes come from three places: written ranges from the local file,
// unwritten ones from the cloud copy, and zeros where neither has content. Later tests cover
// opening: the shared downloader, an upload that ends during the open, and the refusal of
// corrupted entries.
const std::string kCloud = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";  // 40 bytes

class Reads : public EntryTest {
protected:
    // A file of the account with this content, as the tree now lists it.
    EntryPtr cloud_file(const std::string& name, const std::string& content) {
        fake->add_file(fake->root_id(), name, content);
        // The refresh flag makes the tree list the folder again. A cached listing would not have
        // the file just added, and the lookup after it would not find an entry.
        EXPECT_TRUE(run(get_subfiles(*get_file_system(), std::nullopt, "/acc", true, false, false)));
        return find("/acc/" + name);
    }

    // A failure on either path is reported here and shows as an empty text to the caller. Both
    // paths send their own requests, so tests that check ranges see those of the two reads
    // together.
    std::string read(const Entry& entry, std::uint64_t offset, std::uint64_t length) {
        auto got = run(entry_read(entry, fh, offset, length));
        EXPECT_TRUE(got) << got.error().display();
        auto direct = run(read_file_range(entry, offset, length));
        EXPECT_TRUE(direct) << direct.error().display();
        EXPECT_EQ(got.value_or(testing::Bytes{}), direct.value_or(testing::Bytes{}));
        return got ? text_of(*got) : std::string();
    }

    void write(const Entry& entry, std::uint64_t offset, std::string_view data) {
        auto written = run(entry_write(entry, fh, bytes_of(data), offset));
        // A failed ASSERT leaves only this helper, not the test that called it, so the test goes
        // on with the file unwritten.
        ASSERT_TRUE(written) << written.error().display();
        EXPECT_EQ(*written, data.size());
    }

    const std::uint64_t fh = fh_table().next_fh();
};

// Reads are cut at the local size: 50 bytes from offset 100 of 120 give 20, and from offset 120
// they give an empty success. With no shadow there is no cloud copy to ask, so the server sees
// nothing.
TEST_F(Reads, ALocalFileWithoutShadowIsReadUpToItsSize) {
    auto created = run(create_file_with_api(*acc, "new.txt", fh, 0x102, true, true));
    ASSERT_TRUE(created) << created.error().display();
    const EntryPtr file = *created;
    file->set_parent(*acc);
    ASSERT_FALSE(file->get_local_entry()->has_shadow());
    write(*file, 0, std::string(120, 'q'));
    EXPECT_EQ(file->get_size(), 120u);
    auto tail = run(entry_read(*file, fh, 100, 50));
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->size(), 20u);
    auto past = run(entry_read(*file, fh, 120, 50));
    ASSERT_TRUE(past);
    EXPECT_TRUE(past->empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Reads, UnwrittenBytesComeFromTheCloudCopyAndWrittenOnesFromTheLocalFile) {
    const EntryPtr file = cloud_file("doc.txt", kCloud);
    write(*file, 10, "0123456789");
    // Filled ranges include both ends: 10 bytes written at offset 10 are {10, 19}. The write lies
    // inside the cloud length, so the size stays 40.
    EXPECT_EQ(file->get_local_entry()->filled_ranges(), (FilledRanges{{10, 19}}));
    EXPECT_EQ(file->get_size(), 40u);
    server.clear_requests();
    EXPECT_EQ(read(*file, 0, 40), kCloud.substr(0, 10) + "0123456789" + kCloud.substr(20));
    // The open read fetches the cloud copy once through its downloader; the
    // direct read asks for each gap.
    EXPECT_EQ(asked_ranges(), (std::vector<std::string>{"bytes=0-39", "bytes=0-9", "bytes=20-39"}));
    // Crosses from written to unwritten bytes: 15-19 come from the local file as "56789", and
    // 20-24 from the cloud copy as "uvwxy".
    EXPECT_EQ(read(*file, 15, 10), "56789uvwxy");
}

// Cutting to 10 gives up the cloud bytes from 10 on for good, so growing to 30 fills 10-29 with
// zeros. Only 0-9 may still be asked of the cloud, although the stored object has 40 bytes.
TEST_F(Reads, AFileCutShortAndGrownAgainNeverShowsItsOldCloudBytes) {
    const EntryPtr file = cloud_file("cut.txt", kCloud);
    ASSERT_TRUE(run(entry_truncate(*file, fh, 10, 0)));
    ASSERT_TRUE(run(entry_truncate(*file, fh, 30, 0)));
    EXPECT_EQ(file->get_size(), 30u);
    server.clear_requests();
    EXPECT_EQ(read(*file, 0, 30), kCloud.substr(0, 10) + std::string(20, '\0'));
    for (const auto& range : asked_ranges()) EXPECT_EQ(range, "bytes=0-9");
}

// Writing 3 bytes at offset 50 makes the size 53 and leaves a hole at 40-49 that neither side has
// content for, so it reads as zeros. From offset 30 the huge length is cut to 23 bytes: 10 from
// the cloud, 10 zeros and "XYZ".
TEST_F(Reads, BytesPastTheCloudLengthAreNeverAskedOfTheCloud) {
    const EntryPtr file = cloud_file("grow.txt", kCloud);
    write(*file, 50, "XYZ");
    EXPECT_EQ(file->get_size(), 53u);
    server.clear_requests();
    EXPECT_EQ(read(*file, 30, std::uint64_t{1} << 40), kCloud.substr(30) + std::string(10, '\0') + "XYZ");
    for (const auto& range : asked_ranges()) EXPECT_EQ(range, "bytes=30-39");
}

TEST_F(Reads, LinkedAndInMemoryContentIsServedWithoutTheCloud) {
    const EntryPtr source = cloud_file("source.txt", kCloud);
    const EntryPtr shown = std::make_shared<Entry>(
        Entry::make(EntryAttr::make("v", "view.txt", FileType::RegularFile), *fake));
    // The linked entry supplies size and content, so the 40 bytes of the source show through an
    // entry that was given neither. Reading 10 bytes from 36 stops at the end with 4.
    shown->set_linked_entry(*source);
    EXPECT_EQ(shown->get_size(), 40u);
    EXPECT_EQ(read(*shown, 36, 10), "KLMN");

    const EntryPtr memory = std::make_shared<Entry>(
        Entry::make(EntryAttr::make("m", "memory.txt", FileType::RegularFile), *fake));
    memory->set_inline_content(bytes_of("in memory"));
    // The size is set by hand to the 9 bytes of the content, and reads are cut at it: offset 3
    // gives the 6 bytes of "memory", offset 9 gives none.
    memory->set_size(9);
    // Cleared after the linked reads, so the check for no requests covers the in-memory reads
    // alone.
    server.clear_requests();
    EXPECT_EQ(read(*memory, 3, 100), "memory");
    EXPECT_EQ(read(*memory, 9, 1), "");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Reads, OpeningAWrittenFileSharesTheDownloaderOfItsCloudCopy) {
    const EntryPtr file = cloud_file("opened.txt", kCloud);
    write(*file, 0, "x");
    ASSERT_TRUE(run(open_entry_for_read(*file, fh, 0)));
    ASSERT_TRUE(run(open_entry_for_read(*file, fh, 0)));
    const auto downloader = downloaders().find(VPath("/acc/opened.txt"));
    ASSERT_TRUE(downloader);
    // Both opens find the same downloader under the file's path and raise its use count. Its size
    // is the cloud length of 40, since it fetches the stored object and not the local file.
    EXPECT_EQ(downloader->use_count.get(), 2);
    EXPECT_EQ(downloader->download_size, 40u);
    // One call stops the downloader even though two opens are counted on it.
    remove_downloader(*file);
    EXPECT_TRUE(downloader->stopped.get());

    // Opening a folder succeeds but must not register a downloader, as there is no content to
    // fetch.
    const EntryPtr folder = find("/acc");
    auto opened = run(open_entry_for_read(*folder, fh, 0));
    EXPECT_TRUE(opened);
    EXPECT_FALSE(downloaders().find(VPath("/acc")));
}

// An open that took the local file in the moment an upload of it ended
// finds the file gone: the cloud file, which holds the content now, is
// opened. Without such an end, the failure stands.
TEST_F(Reads, AnOpenWhoseLocalFileWentWithItsUploadOpensTheCloudFile) {
    for (const bool upload_ended : {true, false}) {
        SCOPED_TRACE(upload_ended);
        // Both passes work in the same account folder, so each needs a file name of its own.
        const std::string name = upload_ended ? "ended.txt" : "pending.txt";
        const EntryPtr file = cloud_file(name, kCloud);
        const std::string temp_id = fake->add_file(fake->root_id(), name + ".tmp", "local");
        file->set_local_entry(new_local_tmp_file(fake->entry_of(temp_id), {}, std::nullopt));
        const CoreError gone(ErrorKind::NotFound, "No such file or directory");
        fake->fail_on("open_file", temp_id, gone);
        if (upload_ended) {
            // Runs just before the next open_file, after the open has already picked the local
            // file, which is the moment being tested. The captured file lives in the closure and
            // not in the coroutine's frame, so the closure must outlive the task.
            fake->before_next("open_file", [file]() -> Task<void> {
                file->clear_local_entry();
                co_return;
            });
        }
        auto opened = run(open_entry_for_read(*file, fh, 0));
        const auto calls = fake->calls();
        if (upload_ended) {
            EXPECT_TRUE(opened) << opened.error().display();
            // The recorded calls show which file was opened: the cloud file once after the upload
            // ended, and not at all while the local entry is still in place, where the NotFound
            // comes back unchanged.
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "open_file " + file->get_id()), 1);
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), gone);
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "open_file " + file->get_id()), 0);
        }
        remove_downloader(*file);
    }
}

// Each of the three ways in checks the flag itself and has its own message, the direct read naming
// the full path and the other two the bare name. All of them fail before any request is sent.
TEST_F(Reads, ACorruptedEntryFailsEveryReadAndOpenAtOnce) {
    const EntryPtr file = cloud_file("bad.txt", kCloud);
    file->set_shared_flag(FlagCell::Corrupted, true);
    server.clear_requests();
    auto read_open = run(entry_read(*file, fh, 0, 10));
    ASSERT_FALSE(read_open);
    EXPECT_EQ(read_open.error(), CoreError(ErrorKind::InvalidData, "read bad.txt error, file corrupted"));
    auto direct = run(read_file_range(*file, 0, 10));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error(), CoreError(ErrorKind::InvalidData, "file \"/acc/bad.txt\" corrupted"));
    auto opened = run(open_entry_for_read(*file, fh, 0));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), CoreError(ErrorKind::InvalidData, "open bad.txt error: file corrupted"));
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace cloudapi
