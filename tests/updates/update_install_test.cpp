// Installing from packages made by python3's zipfile: entries that climb
// out or are links stay out, files keep only their rwx bits, and the
// updater (a shell script) gets its arguments and reports through its
// output and exit status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "transfers/status_watch.hpp"
#include "support/inheritable_listener.hpp"
#include "support/text_files.hpp"
#include "updates/update_client.hpp"
#include "updates/update_install.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::updates {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::block_on;
using cloudapi::transfers::UpdateStatus;
using cloudapi::transfers::current_status;

namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Builds `zip` with python3's zipfile from `script` (which sees `z`, the
// open archive, and `info`, a helper for entries with Unix modes).
void make_zip(const fs::path& zip, const std::string& script) {
    const fs::path source = zip.string() + ".py";
    write_file(source, "import zipfile, sys\n"
                       "def info(name, mode):\n"
                       "    i = zipfile.ZipInfo(name)\n"
                       "    i.external_attr = mode << 16\n"
                       "    i.create_system = 3\n"
                       "    return i\n"
                       "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n" +
                           script);
    const std::string command = "/usr/bin/python3 " + source.string() + " " + zip.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    fs::remove(source);
}

// An updater that records its arguments, prints lines and exits with `code`.
std::string updater_entry(const fs::path& record, int code) {
    return "    z.writestr(info('tavrin_update.exe', 0o104755), '#!/bin/sh\\n"
           "printf \"%s\\\\n\" \"$0\" \"$@\" > " + record.string() + "\\n"
           "echo working\\n"
           "echo \"No name for this\" >&2\\n"
           "echo \"process will be killed\"\\n"
           "exit " + std::to_string(code) + "\\n')\n";
}

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        home = fs::path(std::getenv("TAVRIN_HOME")) / (std::string("install-") + info->name());
        fs::remove_all(home);
        fs::create_directories(home / "updates");
        UpdateSettings settings;
        settings.update_dir = home / "updates";
        settings.running_version = "1.1.0";
        client = std::make_unique<UpdateClient>(settings);
    }

    fs::path home;
    std::unique_ptr<UpdateClient> client;
};

TEST_F(Install, PackagesAreUnpackedSafelyAndTheUpdaterRuns) {
    const fs::path record = home / "argv.txt";
    make_zip(home / "updates" / "update.zip",
             updater_entry(record, 0) +
                 "    z.writestr(info('lib/data.txt', 0o100644), 'data')\n"
                 "    z.writestr(info('../escape.txt', 0o100644), 'out')\n"
                 "    z.writestr(info('/abs.txt', 0o100644), 'abs')\n"
                 "    z.writestr(info('link', 0o120777), '/etc/passwd')\n");
    make_zip(home / "updates" / "OTHER.ZIP", "    z.writestr('other.txt', 'x')\n");
    // Left from an earlier installation: removed first.
    write_file(home / "updates" / "update_files" / "stale.txt", "stale");

    ASSERT_TRUE(block_on(install_update(*client, home / "updates")));
    const fs::path files = home / "updates" / "update_files";
    EXPECT_EQ(read_file(files / "lib" / "data.txt"), "data");
    EXPECT_FALSE(fs::exists(files / "stale.txt"));
    EXPECT_FALSE(fs::exists(files / "other.txt"));
    EXPECT_FALSE(fs::exists(home / "updates" / "escape.txt"));
    EXPECT_FALSE(fs::exists(home / "escape.txt"));
    EXPECT_FALSE(fs::exists(files / "abs.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(files / "link")));
    struct stat updater {};
    ASSERT_EQ(::stat((files / "tavrin_update.exe").c_str(), &updater), 0);
    EXPECT_EQ(updater.st_mode & 07777, 0755u);

    std::string args = read_file(record);
    const std::string expected = (files / "tavrin_update.exe").string() + "\n" +
                                 fs::read_symlink("/proc/self/exe").string() + "\n" +
                                 fs::read_symlink("/proc/self/exe").parent_path().string() + "\n" +
                                 files.string() + "\n" + std::to_string(::getpid()) + "\n";
    EXPECT_EQ(args, expected);
    const auto status = current_status();
    ASSERT_TRUE(std::holds_alternative<UpdateStatus>(status));
    EXPECT_EQ(std::get<UpdateStatus>(status).state, 4);
}

TEST_F(Install, AFailingUpdaterOrNoUpdaterIsAnError) {
    // No package at all: the updater is missing.
    const auto missing = block_on(install_update(*client, home / "updates"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::GeneralFailure);

    make_zip(home / "updates" / "update.zip", updater_entry(home / "argv.txt", 3));
    const auto failed = block_on(install_update(*client, home / "updates"));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().display().find("exit code: 3"), std::string::npos);

    // What is no ZIP archive fails the installation.
    write_file(home / "updates" / "update.zip", "not a zip");
    EXPECT_EQ(block_on(install_update(*client, home / "updates")).error().kind(), ErrorKind::InvalidData);
}

// A damaged archive (a later entry's header that the ZIP reader refuses
// without a reason of its own) fails the unpacking instead of crashing it.
TEST_F(Install, ADamagedArchiveFailsTheUnpacking) {
    const std::string damaged(
        "\x50\x4b\x03\x04\x14\x00\x00\x00\x00\x00\x00\x00\x21\x00\xc3\x39\xa7\x1e\x07\x00\x00\x00\x07\x00"
        "\x00\x00\x06\x00\x00\x00\x74\x61\x76\x72\x69\x6e\x7f\x45\x4c\x46\x2e\x2e\x2e\x50\x4b\x03\x04\x14"
        "\x00\x00\x00\x00\x00\x00\x00\x21\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x04\x00\x00"
        "\x00\x6c\x69\x62\x2f\x50\x4b\x00\xfc\x14\x00\x00\x00\x00\x00\x00\x00\x21\x00\x1d\x9d\xfb\x04\x0a"
        "\x00\x00\x00\x0a\x00\x00\x00\x0a\x01\x00\x00\x00\x00\x00\x05\x00\x65\x6c\x70\x65\x72\x23\x21\x2f"
        "\x62\x69\x6e\x2f\x73\x68\x0a\x50\x4b\x00\x6c\x69\x62\x2f\x68\x65\x6c\x70\x65\x72\x50\x4b\x05\x01"
        "\x00\x00\x00\x00\x00\x00\x1c\x00\x9e\x00\x00\x00\x7f\x00",
        158);
    write_file(home / "damaged.zip", damaged);
    const auto unpacked = unzip_file(home / "damaged.zip", home / "damaged");
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().kind(), ErrorKind::InvalidData);
    EXPECT_NE(unpacked.error().display().find("error opening zip file"), std::string::npos);
}

// An archive that unpacks to more than 100 times its size is refused, and
// what it unpacked before is gone again.
TEST_F(Install, AnArchiveUnpackingFarBeyondItsSizeIsRefusedAndRemoved) {
    make_zip(home / "bomb.zip",
             "    z.writestr(info('first.txt', 0o100644), 'unpacked first')\n"
             "    z.writestr(info('inner/zeros.bin', 0o100644), bytes(20 * 1024 * 1024), zipfile.ZIP_DEFLATED)\n");
    ASSERT_LT(fs::file_size(home / "bomb.zip"), 200u * 1024);
    const auto unpacked = unzip_file(home / "bomb.zip", home / "bomb");
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().kind(), ErrorKind::InvalidData);
    EXPECT_FALSE(fs::exists(home / "bomb")) << "what was unpacked stays";
}

// A disk that fills during the unpacking: the error says so, and the cut
// files are removed.
TEST_F(Install, AFullDiskFailsTheUnpackingWithItsReasonAndLeavesNothing) {
    const fs::path small = home / "small-disk";
    fs::create_directories(small);
    const std::string mount = "mount -t tmpfs -o size=1m tmpfs '" + small.string() + "' 2>/dev/null";
    if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "a tmpfs cannot be mounted here";
    // Random bytes do not compress: the ratio cap stays far away.
    make_zip(home / "large.zip",
             "    import os\n"
             "    z.writestr(info('lib/large.bin', 0o100644), os.urandom(3 * 1024 * 1024))\n");
    const auto unpacked = unzip_file(home / "large.zip", small / "files");
    const bool left = fs::exists(small / "files");
    std::system(("umount '" + small.string() + "'").c_str());
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().kind(), ErrorKind::Io);
    EXPECT_NE(unpacked.error().display().find("No space left on device"), std::string::npos)
        << unpacked.error().display();
    EXPECT_FALSE(left) << "the cut file stays";
}

// The updater holds no descriptor of this process beyond its standard
// streams: a listening socket it held would keep a restarted service from
// binding its port while the updater runs.
TEST_F(Install, TheUpdaterHoldsNoSocketOfTheService) {
    const testing::InheritableListener listener;
    const fs::path record = home / "descriptors.txt";
    make_zip(home / "updates" / "update.zip",
             "    z.writestr(info('tavrin_update.exe', 0o104755), '#!/bin/sh\\n"
             "for f in /proc/$$/fd/*; do readlink \"$f\"; done > " + record.string() + "\\nexit 0\\n')\n");
    const auto installed = block_on(install_update(*client, home / "updates"));
    ASSERT_TRUE(installed) << installed.error().display();
    const std::string descriptors = read_file(record);
    EXPECT_FALSE(descriptors.empty());
    EXPECT_EQ(descriptors.find("socket:"), std::string::npos) << descriptors;
}

TEST_F(Install, OnlyTheUpdatesFolderMayBeInstalledFrom) {
    fs::create_directories(home / "updates" / "inner");
    fs::create_directories(home / "elsewhere");
    fs::create_directory_symlink(home / "elsewhere", home / "updates" / "sneaky");
    EXPECT_TRUE(checked_install_folder(*client, (home / "updates").string()));
    EXPECT_TRUE(checked_install_folder(*client, (home / "updates" / "inner").string()));
    for (const fs::path& bad : std::vector<fs::path>{home / "elsewhere", home / "updates" / "sneaky", home / "updates" / ".." / "elsewhere",
                               fs::path("/")}) {
        const auto checked = checked_install_folder(*client, bad.string());
        ASSERT_FALSE(checked) << bad;
        EXPECT_EQ(checked.error().kind(), ErrorKind::InvalidInput);
    }
    EXPECT_FALSE(checked_install_folder(*client, ""));
}

}  // namespace
}  // namespace cloudapi::updates
