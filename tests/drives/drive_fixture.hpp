// The virtual file system with a FakeProvider account at /fake (its file
// contents served by a fake HTTP server) and a local-folder account at
// /local over a fresh folder; volumes of either mounted into temporary
// folders and always unmounted at the end.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storages/apilocalfile.hpp"
#include "settings/config.hpp"
#include "drives/mount.hpp"
#include "vfs/fs/create.hpp"
#include "vfs/fs/delete.hpp"
#include "mount_fixture.hpp"
#include "storage/storage_test_support.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_provider.hpp"
#include "kit/runtime.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::testing {

using cloudapi::kit::VPath;
using cloudapi::kit::block_on;
using cloudapi::settings::MountOptions;
using cloudapi::vfs::VirtualFileSystem;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::fs::create_dir_with_api;
using cloudapi::vfs::fs::remove_api_entry;

class DriveTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs = get_file_system();
        server.on("GET", "/fake/{id}", [this](const FakeRequest& request) {
            const auto item = fake->item(request.params.at("id"));
            FakeResponse reply = FakeResponse::text(200, item ? item->content : std::string());
            reply.ranges = true;
            reply.delay = read_delay;
            return reply;
        });
        FakeProvider::Options options;
        options.download_url_prefix = server.url("/fake/");
        fake = std::make_shared<FakeProvider>(options);
        fake_registration.emplace(fake, "/fake");
        auto fake_mounted = block_on(create_dir_with_api(*fs, "/fake", fake));
        ASSERT_TRUE(fake_mounted) << fake_mounted.error().display();

        base = std::filesystem::path(std::getenv("TAVRIN_HOME")) /
               (std::string("drive-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(base);
        local_root = base / "local";
        std::filesystem::create_directories(local_root);
        local = std::make_shared<storages::LocalFsAPI>(local_root.string());
        local_registration.emplace(local, "/local");
        auto local_mounted = block_on(create_dir_with_api(*fs, "/local", local));
        ASSERT_TRUE(local_mounted) << local_mounted.error().display();
    }

    void TearDown() override {
        for (const auto& point : mounted) drives::unmount_winfsp(host, point);
        folders.clear();
        block_on(remove_api_entry(*fs, "/", "fake"));
        block_on(remove_api_entry(*fs, "/", "local"));
        fs->entries_by_path.remove_below(VPath("/fake"));
        fs->entries_by_path.remove_below(VPath("/local"));
        std::filesystem::remove_all(base);
    }

    // Mounts the source path into a new temporary folder: that folder.
    std::filesystem::path mount(const std::string& source_path, bool read_only = false) {
        folders.push_back(std::make_unique<MountFolder>());
        MountOptions options;
        options.name = "test";
        options.source_path = source_path;
        options.mount_point = folders.back()->str();
        options.read_only = read_only;
        options.local_mount = true;
        auto done = drives::mount_winfsp(host, options);
        EXPECT_TRUE(done) << done.error().display();
        mounted.push_back(options.mount_point);
        return folders.back()->path();
    }

    // Calls of one operation that the fake account received.
    std::size_t fake_calls_of(const std::string& operation) const {
        std::size_t n = 0;
        for (const auto& call : fake->calls()) {
            if (call.rfind(operation + " ", 0) == 0) ++n;
        }
        return n;
    }

    std::shared_ptr<VirtualFileSystem> fs;
    FakeHttpServer server;
    std::chrono::milliseconds read_delay{0};
    std::shared_ptr<FakeProvider> fake;
    std::optional<ScopedRegistration> fake_registration;
    std::filesystem::path base;
    std::filesystem::path local_root;
    std::shared_ptr<storages::LocalFsAPI> local;
    std::optional<ScopedRegistration> local_registration;
    drives::DriveHost host;
    std::vector<std::unique_ptr<MountFolder>> folders;
    std::vector<std::string> mounted;
};

// Shell-quoted path for the tools the tests run.
inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Bytes from a fixed seed, so every block of a test file differs.
inline std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

// The local-folder account mounted at a temporary folder.
class LocalMount : public DriveTest {
protected:
    void SetUp() override {
        if (!fuse_available()) GTEST_SKIP() << "no FUSE here";
        DriveTest::SetUp();
        mnt = mount("/local");
    }
    std::filesystem::path mnt;
};

}  // namespace cloudapi::testing
