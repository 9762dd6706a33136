// A local-folder account over a fresh folder of the test's data folder,
// registered so that its entries find it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "storages/apilocalfile.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "vfs/entry/entry.hpp"
#include "kit/runtime.hpp"

// Gives each test a new folder on disk with two levels, the account root inside base_, so a test
// can place things beside the root that the account must not reach. SetUp builds the storage over
// the root, registers it and makes the root entry; the helpers use those members, so a subclass
// with its own SetUp calls this one first. TearDown takes the storage out of the registry and
// deletes the tree.
class LocalFsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // TAVRIN_HOME must be set, since a path cannot be built from the null pointer getenv
        // returns without it.
        base_ = std::filesystem::path(std::getenv("TAVRIN_HOME")) /
                (std::string("localfs-") +
                 ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers of a run that ended before TearDown would show up in listings; a missing
        // folder is no error here.
        std::filesystem::remove_all(base_);
        root_ = base_ / "acct";
        std::filesystem::create_directories(root_);
        storage_ = std::make_shared<cloudapi::storages::LocalFsAPI>(root_.string());
        cloudapi::vfs::provider::cloud_api_registry().insert(storage_, "/acct");
        root_entry_ = std::make_shared<cloudapi::vfs::entry::Entry>(cloudapi::vfs::entry::Entry::make(
            cloudapi::vfs::entry::EntryAttr::make(root_.string(), "acct", cloudapi::vfs::entry::FileType::Directory),
            *storage_));
    }

    void TearDown() override {
        cloudapi::vfs::provider::cloud_api_registry().remove("LocalFsAPI", root_.string());
        std::filesystem::remove_all(base_);
    }

    template <class T>
    static T run(cloudapi::kit::Task<T> task) {
        return cloudapi::kit::block_on(std::move(task));
    }

    // An entry of this account for a path below the root (not checked).
    cloudapi::vfs::entry::Entry entry_at(const std::string& relative, cloudapi::vfs::entry::FileType type) const {
        // An absolute argument would replace root_ in the join, so pass relative paths only.
        return cloudapi::vfs::entry::Entry::make(
            cloudapi::vfs::entry::EntryAttr::make((root_ / relative).string(),
                                      std::filesystem::path(relative).filename().string(), type),
            *storage_);
    }
    cloudapi::vfs::entry::Entry file_at(const std::string& relative) const {
        return entry_at(relative, cloudapi::vfs::entry::FileType::RegularFile);
    }
    cloudapi::vfs::entry::Entry folder_at(const std::string& relative) const {
        return entry_at(relative, cloudapi::vfs::entry::FileType::Directory);
    }

    void write_file(const std::filesystem::path& path, const std::string& content) const {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string read_file(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        // A file that cannot be opened reads as an empty string.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path base_;
    std::filesystem::path root_;
    std::shared_ptr<cloudapi::storages::LocalFsAPI> storage_;
    std::shared_ptr<cloudapi::vfs::entry::Entry> root_entry_;
};
