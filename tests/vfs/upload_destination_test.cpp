#include <gtest/gtest.h>

#include "vfs/fs/process_info.hpp"
#include "transfers/queue/file_system_upload_hand_off.hpp"
#include "vfs/vfs_fixture.hpp"

namespace cloudapi::testing {

using cloudapi::transfers::queue::UploadSource;
using cloudapi::transfers::queue::UploadTask;
using cloudapi::vfs::fs::new_process_info;
using cloudapi::transfers::queue::prepare_upload_destination;

namespace {

using UploadDestination = VfsTest;

// A saved record that holds its bytes inline rebuilds an entry of the
// content's full size: an entry of size 0 would upload an empty file.
TEST_F(UploadDestination, AnInlineContentRecordKeepsItsSize) {
    UploadTask record;
    record.source = UploadSource{UploadSource::SourceContent, "seventeen bytes!!"};
    record.parent_path = "/fake/inbox";
    record.name = "note.txt";
    record.size = 17;
    auto entry = run(prepare_upload_destination(*fs, new_process_info("upload"), record));
    ASSERT_TRUE(entry) << entry.error().display();
    EXPECT_EQ((*entry)->get_size(), 17u);
    EXPECT_EQ((*entry)->get_path(), "/fake/inbox/note.txt");
}

}  // namespace
}  // namespace cloudapi::testing
