// What stands behind an entry: restored temporary files, links, the
// encryption state, the WebDAV entity tag, upload state kept with the
// queue, and the read tunables' form.
#include <gtest/gtest.h>

#include <fstream>

#include "vfs/crypt/crypt_context.hpp"
#include "vfs/entry/attached.hpp"
#include "vfs/entry/tunables.hpp"
#include "vfs/entry/write.hpp"
#include "entry_test_support.hpp"
#include "kit/env_tunables.hpp"
#include "cache/file_properties.hpp"
#include "kit/runtime.hpp"
#include "vfs/local_tmp_file.hpp"
#include "support/queued_upload.hpp"
#include "transfers/queue/transfer_queue.hpp"

namespace cloudapi {

using cloudapi::cache::file_properties;
using cloudapi::kit::VPath;
using cloudapi::kit::block_on;
using cloudapi::kit::kUnixEpochFileTime;
using cloudapi::kit::parse_unsigned_tunable;
using cloudapi::transfers::queue::transfer_queue;
using cloudapi::vfs::FilledRanges;
using cloudapi::vfs::crypt::CryptContext;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::download_file_retry_times;
using cloudapi::vfs::entry::downloader_chunk_size_kb;
using cloudapi::vfs::entry::encryption_state;
using cloudapi::vfs::entry::is_folder_unlock_saved;
using cloudapi::vfs::entry::link_entry_by_path;
using cloudapi::vfs::entry::load_local_entry;
using cloudapi::vfs::entry::set_upload_info_string;
using cloudapi::vfs::entry::supports_http_read;
using cloudapi::vfs::entry::webdav_etag;

namespace {

using testing::EntryTest;
using testing::run;

// The entries here are hand-built objects. The base fixture supplies the storage `fake` and the
// account folder `acc`, and hanging an entry under `acc` gives it a path such as /acc/view.txt, by
// which the queue and the property store can be addressed.
class Attached : public EntryTest {
protected:
    // The name doubles as the id, and nothing is added to `fake`, so the file exists only as this
    // object. A test that needs real content at the storage has to call add_file itself, as the
    // link test does for its target.
    EntryPtr cloud_entry(const std::string& name, FileType type) {
        auto entry = std::make_shared<Entry>(Entry::make(EntryAttr::make(name, name, type), *fake));
        entry->set_parent(*acc);
        return entry;
    }
};

TEST_F(Attached, APendingUploadsLocalFileIsAttachedOnce) {
    // Ten bytes on disk against a filled range of only four below, so the size check can tell
    // which of the two the entry takes its size from.
    const auto path = std::filesystem::path(std::getenv("TAVRIN_HOME")) / "restored.part";
    { std::ofstream(path) << "0123456789"; }
    const EntryPtr file = cloud_entry("restored.txt", FileType::RegularFile);
    // A path with no file behind it must fail and leave the entry without a local entry, rather
    // than attach an empty one.
    auto missing = run(load_local_entry(*file, (path.parent_path() / "absent").string(), {}));
    ASSERT_FALSE(missing);
    EXPECT_FALSE(file->get_local_entry());

    // Bytes 0 to 4 count as present, yet the size becomes 10, the length of the file on disk. No
    // shadow is set by this way of attaching.
    ASSERT_TRUE(run(load_local_entry(*file, path.string(), {{0, 4}})));
    const auto local = file->get_local_entry();
    ASSERT_TRUE(local);
    EXPECT_FALSE(local->has_shadow());
    EXPECT_EQ(local->filled_ranges(), (FilledRanges{{0, 4}}));
    EXPECT_EQ(file->get_size(), 10u);
    // Once a local entry is attached, a further call succeeds without replacing it, even with
    // another path and no ranges. The pointer comparison proves that it is the same object and not
    // an equal copy.
    ASSERT_TRUE(run(load_local_entry(*file, "/elsewhere", {})));
    EXPECT_EQ(file->get_local_entry(), local);
}

TEST_F(Attached, ALinkTakesTheSizeOfTheEntryAtThePath) {
    fake->add_file(fake->root_id(), "target.txt", "twelve bytes");
    const EntryPtr view = cloud_entry("view.txt", FileType::RegularFile);
    // A failed lookup must leave the view unlinked, so the successful call after it starts from a
    // clean entry.
    auto missing = run(link_entry_by_path(*view, "/acc/none.txt"));
    ASSERT_FALSE(missing);
    EXPECT_FALSE(view->get_linked_entry());
    ASSERT_TRUE(run(link_entry_by_path(*view, "/acc/target.txt")));
    // The view was made without a size, so the 12 can only come from the target's content, "twelve
    // bytes".
    EXPECT_EQ(view->get_size(), 12u);
    EXPECT_EQ(view->get_linked_entry()->get_name(), "target.txt");
}

TEST_F(Attached, EncryptionStateAndRememberedPasswords) {
    struct Case {
        std::string name;
        std::uint8_t state;
    };
    // State 1 depends on the name alone: it must end in .tvcrypto, in lower case and with the dot.
    // A bare ".tvcrypto" counts, while "tvcrypto" does not.
    for (const auto& c : std::vector<Case>{{"x.tvcrypto", 1}, {".tvcrypto", 1}, {"tvcrypto", 0},
                                           {"x.TVCRYPTO", 0}, {"plain.txt", 0}}) {
        EXPECT_EQ(encryption_state(*cloud_entry(c.name, FileType::Directory)), c.state) << c.name;
    }
    // Two entries play one unlocked folder: `base` carries the suffix, `view` has a plain name.
    // State 2 for the view therefore comes from its crypt context and not from its name.
    const EntryPtr base = cloud_entry("vault.tvcrypto", FileType::Directory);
    const EntryPtr view = cloud_entry("vault", FileType::Directory);
    EXPECT_FALSE(is_folder_unlock_saved(*view));
    view->set_crypt_context(std::make_shared<CryptContext>(CryptContext{"pw", *base}));
    EXPECT_EQ(encryption_state(*view), 2);
    EXPECT_FALSE(is_folder_unlock_saved(*view));
    // The password is stored under the path of the context's base entry, /acc/vault.tvcrypto, and
    // is_folder_unlock_saved must find it there although it is asked about /acc/vault. Having the
    // password in the context alone was not enough, as the check before shows.
    block_on(file_properties().set_file_property(VPath("/acc/vault.tvcrypto"), "pw", false));
    EXPECT_TRUE(is_folder_unlock_saved(*view));
    // Storing nullopt takes the password out again, so that it does not stay behind in the shared
    // property store.
    block_on(file_properties().set_file_property(VPath("/acc/vault.tvcrypto"), std::nullopt, false));
    EXPECT_TRUE(supports_http_read(*view));
}

TEST_F(Attached, TheWebDavEntityTagCarriesTheLengthOfNonEmptyFiles) {
    // The write time lies 160 units after the epoch. The tag counts tens of units in hexadecimal,
    // so 160 / 10 = 16 gives "10", and the size 255 gives the "ff" in front of it.
    EntryAttr attr = EntryAttr::make("t", "t.bin", FileType::RegularFile, kUnixEpochFileTime,
                                     kUnixEpochFileTime, kUnixEpochFileTime + 10 * 16);
    attr.size = 255;
    const Entry file = Entry::make(attr, *fake);
    EXPECT_EQ(webdav_etag(file), "ff-10");
    // An empty file drops the length and the dash. The directory below drops them too, although
    // its size is set back to 255.
    attr.size = 0;
    EXPECT_EQ(webdav_etag(Entry::make(attr, *fake)), "10");
    attr.filetype = FileType::Directory;
    attr.size = 255;
    EXPECT_EQ(webdav_etag(Entry::make(attr, *fake)), "10");
    // A write time of 0 lies before the Unix epoch. The tag must then be "0" and not a negative
    // difference wrapped into a huge unsigned number.
    attr.write_time = 0;
    EXPECT_EQ(webdav_etag(Entry::make(attr, *fake)), "0");
}

TEST_F(Attached, SavedUploadStateReachesTheQueuedUpload) {
    const EntryPtr file = cloud_entry("resumable.bin", FileType::RegularFile);
    testing::queue_upload("/acc/resumable.bin", file);
    // With false the state is kept on the entry only and the queued record stays without it; with
    // true, as below, it reaches the record as well. The different offsets, 10 and 20, show which
    // call the record's text came from.
    set_upload_info_string(*file, "{\"offset\":10}", false);
    EXPECT_EQ(file->get_upload_info_string(), "{\"offset\":10}");
    EXPECT_FALSE(transfer_queue().find("/acc/resumable.bin")->get_upload_record().upload_info_string);
    set_upload_info_string(*file, "{\"offset\":20}", true);
    EXPECT_EQ(transfer_queue().find("/acc/resumable.bin")->get_upload_record().upload_info_string, "{\"offset\":20}");
    // The queue outlives the test, so the task is taken out by the entry's id.
    transfer_queue().remove_transfer_task(file->get_id());
}

TEST(ReadTunables, RetryTimesTakeOnlyPlainDecimalNumbersThatFit) {
    struct Case {
        std::string text;
        std::uint8_t value;
    };
    // The 5 is the fallback for text that does not parse: 300 exceeds the 255 an 8-bit value
    // holds, and a minus sign, surrounding blanks and empty text are refused. A leading plus is
    // accepted.
    for (const auto& c : std::vector<Case>{{"300", 5}, {"-1", 5}, {" 7 ", 5}, {"+7", 7}, {"7", 7}, {"", 5}}) {
        EXPECT_EQ(parse_unsigned_tunable<std::uint8_t>(c.text).value_or(5), c.value) << c.text;
    }
    EXPECT_EQ(download_file_retry_times(), 5);
    EXPECT_EQ(downloader_chunk_size_kb(), 512u);
}

}  // namespace
}  // namespace cloudapi
