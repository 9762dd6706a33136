// Entries a rename set aside under a hidden name when a crash came before
// the rename settled them: the record of each, planted in the data folder,
// makes the next start of the real executable settle them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "served_drives.hpp"
#include "support/eventually.hpp"

namespace cloudapi::testing {
namespace {

namespace stdfs = std::filesystem;

TEST(SetAsideRestart, ALeftoverGetsItsNameBackOrGoesWhenTheNameIsTaken) {
    if (!fuse_available()) GTEST_SKIP() << "no FUSE here";
    ServedDrives drives("set-aside-restart", {.upload_delay_secs = 0, .temp_folder = {}, .local_root = {}});
    const stdfs::path share = drives.storage(DriveKind::Local);
    drives.put_in_storage(DriveKind::Local, ".tv-replaced-1111", "the only copy of a\n");
    drives.put_in_storage(DriveKind::Local, ".tv-replaced-2222", "replaced b\n");
    drives.put_in_storage(DriveKind::Local, "b.txt", "new b\n");
    ASSERT_TRUE(write_whole(drives.home() / "set_aside.json",
                            R"([{"folder": "/local", "aside_name": ".tv-replaced-1111", "target_name": "a.txt"},)"
                            R"( {"folder": "/local", "aside_name": ".tv-replaced-2222", "target_name": "b.txt"},)"
                            R"( {"folder": "/local", "aside_name": ".tv-replaced-3333", "target_name": "c.txt"}])"));
    ASSERT_TRUE(drives.start());
    EXPECT_TRUE(eventually([&] { return !stdfs::exists(drives.home() / "set_aside.json"); },
                           std::chrono::seconds(60)))
        << read_whole(drives.home() / "set_aside.json");
    EXPECT_EQ(regular_files_below(share), "a.txt: 19\nb.txt: 6\n");
    EXPECT_EQ(read_whole(share / "a.txt"), "the only copy of a\n");
    EXPECT_EQ(read_whole(share / "b.txt"), "new b\n");
    EXPECT_EQ(read_whole(drives.mount(DriveKind::Local) / "a.txt"), "the only copy of a\n");
    EXPECT_EQ(drives.stop(), 0);
}

}  // namespace
}  // namespace cloudapi::testing
