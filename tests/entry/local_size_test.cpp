// The size of a local-folder entry is read from the disk on every call, and
// only beneath the account's folder: an id that leads out of it (through
// ".." or a symbolic link) reads as an unreadable file, size 0.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "storages/apilocalfile.hpp"
#include "vfs/entry/entry.hpp"
#include "storage/storage_test_support.hpp"
#include "support/text_files.hpp"

namespace cloudapi {

using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::FileType;

namespace {

namespace stdfs = std::filesystem;
using cloudapi::testing::write_file;

struct SizeCase {
    const char* name;
    std::string id;
    std::uint64_t size;
};

TEST(LocalEntrySize, ReadsOnlyFilesBeneathTheAccountFolder) {
    const stdfs::path base = stdfs::path(std::getenv("TAVRIN_HOME")) / "local-size";
    stdfs::remove_all(base);
    const stdfs::path root = base / "account";
    write_file(root / "inside.bin", std::string(1234, 'i'));
    write_file(base / "outside.bin", std::string(777, 'o'));
    stdfs::create_symlink("inside.bin", root / "to-inside");
    stdfs::create_symlink(base / "outside.bin", root / "to-outside");
    const auto storage = std::make_shared<storages::LocalFsAPI>(root.string());
    // Entries reach their storage through the registry.
    testing::ScopedRegistration registered(storage, "/local-size");

    const std::string r = root.string();
    const SizeCase cases[] = {
        {"a file of the folder", r + "/inside.bin", 1234},
        {"a link that stays inside", r + "/to-inside", 1234},
        {"a link out of the folder", r + "/to-outside", 0},
        {"an id climbing out with ..", r + "/../outside.bin", 0},
        {"an id of another folder", base.string() + "/outside.bin", 0},
        {"a missing file", r + "/missing.bin", 0},
    };
    for (const SizeCase& c : cases) {
        const Entry entry = Entry::make(EntryAttr::make(c.id, "f", FileType::RegularFile), *storage);
        EXPECT_EQ(entry.get_size(), c.size) << c.name;
    }

    // Asked again after the file changed: the disk answers, not a memory.
    write_file(root / "inside.bin", std::string(10, 'i'));
    const Entry again =
        Entry::make(EntryAttr::make(r + "/inside.bin", "f", FileType::RegularFile), *storage);
    EXPECT_EQ(again.get_size(), 10u);
    stdfs::remove_all(base);
}

}  // namespace
}  // namespace cloudapi
