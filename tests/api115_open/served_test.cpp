// A 115 open-platform account of the fake platform through the running
// program: a file read byte for byte with ranged requests, written in
// several parts into the object store through the queue, renamed, moved,
// overwritten and deleted, over "/dav" and through a FUSE mount of the
// program's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/scoped_env.hpp"
#include "support/fake_115open_drive.hpp"
#include "support/served_cloud.hpp"

namespace cloudapi::testing {
namespace {

using api_test::ScopedEnv;

std::string bytes_of(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 29 + seed * 13 + i / 3001) % 253);
    return out;
}

CloudTree tree_of(const Fake115OpenDrive& drive) {
    CloudTree tree;
    tree.content = [&drive](const std::string& path) -> std::optional<std::string> {
        auto node = drive.at_path(path);
        if (!node || node->dir) return std::nullopt;
        return node->content;
    };
    tree.file_names = [&drive](const std::string& folder) {
        std::vector<std::string> names;
        std::uint64_t parent = 0;
        if (!folder.empty()) {
            const auto node = drive.at_path(folder);
            if (!node) return names;
            parent = node->id;
        }
        for (const auto& child : drive.children(parent)) {
            if (!child.dir) names.push_back(child.name.substr(0, child.name.find("**")));
        }
        return names;
    };
    return tree;
}

TEST(Cloud115OpenServed, FilesLiveThroughTheRunningProgram) {
    Fake115OpenDrive drive;
    drive.add_folder(0, "docs");
    const std::string content = bytes_of((3u << 20) + 77, 3);
    drive.add_file(0, "cloud.bin", content);
    ScopedEnv passport("CLOUD115OPEN_PASSPORT_URL", drive.platform().passport().base_url());
    ScopedEnv qrcode("CLOUD115OPEN_QRCODE_URL", drive.platform().qrcode().base_url());
    ScopedEnv api("CLOUD115OPEN_API_URL", drive.platform().api().base_url());
    ScopedEnv no_service("QUILMAR_URL", "");

    ServedCloud served("cloud115open-served", drive.account(), "/115");
    served.start();
    // Parts of the object store are 16 MiB: the new files go in two.
    check_served_cloud(served, tree_of(drive), "", "cloud.bin", content, "docs", (16u << 20) + 9);
    EXPECT_EQ(served.stop(), 0) << served.output();
    EXPECT_GT(drive.ranged_downloads(), 0);
    const auto parts = drive.oss().completed_parts();
    const std::size_t ways = served.mount_path() ? 2 : 1;
    EXPECT_EQ(std::count(parts.begin(), parts.end(), 2u), static_cast<std::ptrdiff_t>(ways));
    EXPECT_EQ(drive.oss().bad_signatures(), 0);
    // Every upload of the run went on the one object-store token.
    EXPECT_EQ(drive.platform().api().requests("GET", "/open/upload/get_token").size(), 1u);
}

}  // namespace
}  // namespace cloudapi::testing
