// The drive's callbacks called directly, as the host calls them, on a
// volume context over the test accounts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drives/cleanup_close.hpp"
#include "drives/open_create.hpp"
#include "drives/read_write.hpp"
#include "drives/setters.hpp"
#include "drives/status_mapping.hpp"
#include "drives/volume_callbacks.hpp"
#include "drive_fixture.hpp"
#include "support/eventually.hpp"
#include "vfs/fs/file_handles.hpp"
#include "drives/fuse_host/operation_scope.hpp"

namespace cloudapi::testing {

using cloudapi::kit::Runtime;
using cloudapi::settings::MountOptions;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::FlagCell;
using cloudapi::vfs::fs::find_entry_by_fh;

namespace {

namespace pw = drives::fuse_host;
using drives::DriveContext;

// The tests call the drive's functions directly, with no host in between. The file system is
// declared after the context and so is destroyed first, while the context its UserContext points
// to still exists.
class Callbacks : public DriveTest {
protected:
    // The base SetUp comes first, as the fake account is used right after it. The folder docs gets
    // a child on purpose, for the test that tries to delete it, and b.txt is four bytes long.
    void SetUp() override {
        DriveTest::SetUp();
        docs = fake->add_folder(fake->root_id(), "docs");
        fake->add_file(docs, "a.txt", "aaa");
        b_txt = fake->add_file(fake->root_id(), "b.txt", "bbbb");
    }

    // A file system (never mounted) whose context shows `source`.
    pw::FileSystem* volume(const std::string& source, bool read_only) {
        context = std::make_shared<DriveContext>();
        context->source_path = source;
        context->read_only = read_only;
        context->file_system = fs;
        context->runtime = std::make_shared<Runtime>("drive-test", 2);
        pw::VolumeParams params = drives::volume_params(MountOptions{}, 0);
        EXPECT_EQ(pw::FileSystem::create(u"WinFsp.Disk", params, &drives::drive_interface(), file_system),
                  pw::STATUS_SUCCESS);
        // The callbacks receive just the file system and reach the context through this raw
        // pointer; the fixture's shared pointer is what keeps the context alive.
        file_system->UserContext = context.get();
        return file_system.get();
    }

    // The status is checked here, and the handle starts as null, so tests that need a handle check
    // for null before they go on. A handle that was opened must be given back through
    // drives::close.
    void* open(pw::FileSystem* fsys, const std::u16string& name, std::uint32_t access, pw::NTSTATUS expected) {
        void* file = nullptr;
        pw::FileInfo info;
        EXPECT_EQ(drives::open(fsys, name.c_str(), 0, access, &file, &info), expected);
        return file;
    }

    std::string docs;
    std::string b_txt;
    std::shared_ptr<DriveContext> context;
    std::unique_ptr<pw::FileSystem> file_system;
};

TEST_F(Callbacks, ReadOnlyVolumesRefuseEveryChangeButStillOpen) {
    pw::FileSystem* v = volume("/fake", true);
    void* file = open(v, u"\\b.txt", pw::FILE_READ_DATA, pw::STATUS_SUCCESS);
    ASSERT_NE(file, nullptr);
    pw::FileInfo info;
    void* created = nullptr;
    // Every refused call has to give this same status, whatever its other arguments are.
    const pw::NTSTATUS refused = drives::read_only_status();
    EXPECT_EQ(drives::create_ex(v, u"\\new", 0, 0, 0, nullptr, 0, nullptr, 0, false, &created, &info), refused);
    EXPECT_EQ(drives::overwrite_ex(v, file, 0, false, 0, nullptr, 0, &info), refused);
    EXPECT_EQ(drives::set_file_size(v, file, 1, false, &info), refused);
    EXPECT_EQ(drives::set_basic_info(v, file, 0, 0, 0, 0, 0, &info), refused);
    EXPECT_EQ(drives::set_delete(v, file, u"\\b.txt", true), refused);
    EXPECT_EQ(drives::rename(v, file, u"\\b.txt", u"\\c.txt", true), refused);
    // The null file shows that the refusal does not depend on a valid handle.
    EXPECT_EQ(drives::flush(v, nullptr, &info), refused);
    EXPECT_EQ(drives::set_volume_label(v, u"x", nullptr), refused);
    // Cleanup differs from the calls above: it reports success even with the delete flag set, and
    // the count of zero deletes below shows that it removed nothing.
    EXPECT_EQ(drives::cleanup(v, file, nullptr, pw::FspCleanupDelete), pw::STATUS_SUCCESS);
    drives::close(v, file);
    EXPECT_EQ(fake_calls_of("delete"), 0u);
    EXPECT_EQ(fake_calls_of("rename_entry"), 0u);
}

TEST_F(Callbacks, OpenStatusesAndFileInformation) {
    pw::FileSystem* v = volume("/fake", false);
    open(v, u"\\missing", pw::FILE_READ_DATA, pw::STATUS_OBJECT_NAME_NOT_FOUND);
    // An open folder accepts write access. It holds a.txt from SetUp, which is why the attempt to
    // mark it for deletion below is refused.
    void* folder = open(v, u"\\docs", pw::FILE_WRITE_DATA, pw::STATUS_SUCCESS);
    pw::FileInfo info;
    ASSERT_EQ(drives::get_file_info_callback(v, folder, &info), pw::STATUS_SUCCESS);
    EXPECT_EQ(info.FileAttributes, pw::FILE_ATTRIBUTE_DIRECTORY);
    // A folder with a child cannot be marked for deletion; a file can.
    EXPECT_EQ(drives::set_delete(v, folder, u"\\docs", true), pw::nt_status_from_win32(145));
    drives::close(v, folder);

    void* file = open(v, u"\\b.txt", pw::FILE_READ_DATA, pw::STATUS_SUCCESS);
    ASSERT_EQ(drives::get_file_info_callback(v, file, &info), pw::STATUS_SUCCESS);
    EXPECT_EQ(info.FileSize, 4u);
    EXPECT_EQ(drives::set_delete(v, file, u"\\b.txt", true), pw::STATUS_SUCCESS);
    // Times asked for are echoed, not stored.
    ASSERT_EQ(drives::set_basic_info(v, file, pw::INVALID_FILE_ATTRIBUTES, 0, 0, 12345, 0, &info),
              pw::STATUS_SUCCESS);
    // The time comes back in the info that the call itself filled; the fresh query after it must
    // show a different one.
    EXPECT_EQ(info.LastWriteTime, 12345u);
    ASSERT_EQ(drives::get_file_info_callback(v, file, &info), pw::STATUS_SUCCESS);
    EXPECT_NE(info.LastWriteTime, 12345u);
    drives::close(v, file);
    // A closed handle answers not found.
    const auto* stale = new drives::DriveFileContext{999999, nullptr};
    // The lookup goes by the handle number in the context, and 999999 belongs to no open file
    // here.
    EXPECT_EQ(drives::get_file_info_callback(v, const_cast<drives::DriveFileContext*>(stale), &info),
              pw::STATUS_OBJECT_NAME_NOT_FOUND);
    // The test made this context itself instead of getting it from open, so it frees it directly
    // and does not call drives::close.
    delete stale;
}

// Deleting a file needs none of its bytes. The test goes through open, mark, cleanup and close,
// then expects one delete call on the account and no request at the server.
TEST_F(Callbacks, AnOpenForDeleteOnlyStartsNoDownload) {
    pw::FileSystem* v = volume("/fake", false);
    void* file = open(v, u"\\b.txt", pw::DELETE_ACCESS, pw::STATUS_SUCCESS);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(drives::set_delete(v, file, u"\\b.txt", true), pw::STATUS_SUCCESS);
    // Here the volume is writable, so the delete flag takes effect, unlike in the read-only test.
    EXPECT_EQ(drives::cleanup(v, file, u"\\b.txt", pw::FspCleanupDelete), pw::STATUS_SUCCESS);
    drives::close(v, file);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(fake_calls_of("delete"), 1u);
}

TEST_F(Callbacks, RenameHonoursReplaceIfExists) {
    pw::FileSystem* v = volume("/fake", false);
    void* file = open(v, u"\\b.txt", pw::DELETE_ACCESS, pw::STATUS_SUCCESS);
    // The last argument forbids replacing, and docs already has an a.txt, so the rename must stop
    // with a collision.
    EXPECT_EQ(drives::rename(v, file, u"\\b.txt", u"\\docs\\a.txt", false), pw::STATUS_OBJECT_NAME_COLLISION);
    // A new path in another folder could be reached by a rename or by a move, so both counts are
    // added to show that neither call was sent.
    EXPECT_EQ(fake_calls_of("rename_entry") + fake_calls_of("move_entry"), 0u);
    EXPECT_EQ(drives::rename(v, file, u"\\b.txt", u"\\c.txt", false), pw::STATUS_SUCCESS);
    drives::close(v, file);
    pw::FileInfo info;
    // The new name must be found and the old one gone as soon as the rename returns, with no
    // listing in between.
    EXPECT_EQ(drives::get_file_info_by_name(v, u"\\c.txt", &info), pw::STATUS_SUCCESS);
    EXPECT_EQ(drives::get_file_info_by_name(v, u"\\b.txt", &info), pw::STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(Callbacks, AsynchronousCallbacksNeedAnOperationAndABuffer) {
    pw::FileSystem* v = volume("/fake", false);
    // Handle 1 was never opened; the statuses below show that the operation and the buffer are
    // checked before the handle matters.
    drives::DriveFileContext file{1, nullptr};
    char byte = 0;
    // The buffer is valid here, so the missing operation alone causes the failure.
    EXPECT_EQ(drives::read(v, &file, &byte, 0, 1, nullptr), pw::STATUS_TRANSACTION_NOT_FOUND);
    pw::TransactRsp response;
    // From this line to the end of the test an operation is in place, which leaves the null buffer
    // as the reason for the next two failures.
    pw::OperationScope scope(1, &response);
    // The start value 7 makes it visible that the failing read sets the count to 0.
    std::uint32_t transferred = 7;
    EXPECT_EQ(drives::read(v, &file, nullptr, 0, 1, &transferred), pw::STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(transferred, 0u);
    EXPECT_EQ(drives::write(v, &file, nullptr, 0, 1, false, false, nullptr, nullptr),
              pw::STATUS_INSUFFICIENT_RESOURCES);
}

// A write whose answer comes after the request was answered already (its
// deadline or an unmount told the writer it failed) may still land in the
// local copy: the copy is then marked failed, the mark that keeps it from
// ever being uploaded (as after any failed write).
TEST_F(Callbacks, AWriteAnsweredBeforeItEndedMarksItsCopyFailed) {
    pw::FileSystem* v = volume("/fake", false);
    void* file = open(v, u"\\b.txt", pw::FILE_WRITE_DATA, pw::STATUS_SUCCESS);
    ASSERT_NE(file, nullptr);
    auto row = find_entry_by_fh(*fs, drives::file_context_of(file).fh);
    ASSERT_TRUE(row);
    // The copy is taken while the handle is open. Its flags are shared with the entry in the
    // table, so a mark set by the write shows up here too.
    const Entry entry = *row->entry;
    // The text is declared outside the block below, so it still exists if the pending write runs
    // after that block has ended.
    const std::string data = "late bytes";
    {
        // No request of the host waits under this hint: the response finds
        // nobody, as one that comes after its deadline does.
        pw::TransactRsp response;
        response.Hint = 4242;
        // The scope and the response end with this block, while the write may still be running on
        // another thread.
        pw::OperationScope scope(1, &response);
        EXPECT_EQ(drives::write(v, file, data.data(), 0, static_cast<std::uint32_t>(data.size()), false, false,
                               nullptr, nullptr),
                  pw::STATUS_PENDING);
    }
    // The write returned pending, so the mark appears at some later moment and has to be polled
    // for.
    EXPECT_TRUE(eventually([&] { return entry.get_shared_flag(FlagCell::WriteFailed); }));
    // Without the delete flag this is an ordinary end of the handle, the point where a changed
    // copy might be sent. The checks below expect no upload and the old four bytes on the account.
    drives::cleanup(v, file, u"\\b.txt", 0);
    drives::close(v, file);
    EXPECT_EQ(fake_calls_of("upload"), 0u);
    EXPECT_EQ(fake->item(b_txt)->content, "bbbb");
}

TEST_F(Callbacks, SecurityIsTheFixedDescriptor) {
    pw::FileSystem* v = volume("/fake", false);
    std::vector<std::uint8_t> buffer(200);
    // The size goes in as the room in the buffer and comes back as the length of the descriptor.
    std::size_t size = buffer.size();
    std::uint32_t attributes = 0;
    ASSERT_EQ(drives::get_security_by_name(v, u"\\docs", &attributes, buffer.data(), &size), pw::STATUS_SUCCESS);
    EXPECT_EQ(attributes, pw::FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(size, drives::security_descriptor(false).size());
    // With no buffer the call still gives the attributes and sets the size to 0, overwriting the
    // length left by the call before.
    ASSERT_EQ(drives::get_security_by_name(v, u"\\b.txt", &attributes, nullptr, &size), pw::STATUS_SUCCESS);
    EXPECT_EQ(attributes, 0u);
    EXPECT_EQ(size, 0u);
    // A missing name is reported even when the caller asks for none of the outputs.
    EXPECT_EQ(drives::get_security_by_name(v, u"\\nope", nullptr, nullptr, nullptr), pw::STATUS_OBJECT_NAME_NOT_FOUND);
    // Ten bytes are too few for the descriptor, so the call must report an overflow. The null file
    // is no obstacle, since the descriptor is the same for all files.
    size = 10;
    EXPECT_EQ(drives::get_security(v, nullptr, buffer.data(), &size), pw::STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(drives::get_security(v, nullptr, buffer.data(), nullptr), pw::STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
}  // namespace cloudapi::testing
