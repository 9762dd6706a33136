// A 123pan account of the fake platform through the running program: a
// file read byte for byte, written in several slices through the queue,
// renamed, moved, overwritten and deleted, over "/dav" and through a FUSE
// mount of the program's own.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "api/scoped_env.hpp"
#include "api123_test_support.hpp"
#include "support/served_cloud.hpp"

namespace cloudapi::testing {
namespace {

using api_test::ScopedEnv;

// The node at a path below the root, none when a part is missing.
std::optional<Fake123pan::Node> node_at(const Fake123pan& pan, const std::string& path) {
    std::optional<Fake123pan::Node> node;
    std::uint64_t parent = 0;
    std::stringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');) {
        node = pan.find(parent, part);
        if (!node) return std::nullopt;
        parent = node->id;
    }
    return node;
}

TEST(Cloud123Served, FilesLiveThroughTheRunningProgram) {
    Fake123pan pan;
    pan.add_folder(0, "docs");
    const std::string content = varied_content((2u << 20) + 333, 5);
    pan.add_file(0, "cloud.bin", content);
    ScopedEnv api_env("CLOUD123_API_SERVER_URL", pan.endpoints().api_base);
    ScopedEnv relay_env("TOKEN_RELAY_URL", pan.endpoints().relay_base);
    ScopedEnv no_service("QUILMAR_URL", "");

    ServedCloud served("cloud123-served",
                       storages::api123::Cloud123API::create(pan.tokens(), std::to_string(Fake123pan::kUid), pan.endpoints()),
                       "/pan");
    served.start();
    CloudTree tree;
    tree.content = [&pan](const std::string& path) -> std::optional<std::string> {
        auto node = node_at(pan, path);
        if (!node || node->is_dir) return std::nullopt;
        return node->content;
    };
    tree.file_names = [&pan](const std::string& folder) {
        std::vector<std::string> names;
        const auto parent = folder.empty() ? std::optional<Fake123pan::Node>(Fake123pan::Node{}) : node_at(pan, folder);
        if (!parent) return names;
        for (const auto& child : pan.children(parent->id)) {
            if (!child.is_dir) names.push_back(child.name);
        }
        return names;
    };
    check_served_cloud(served, tree, "", "cloud.bin", content, "docs");
    EXPECT_EQ(served.stop(), 0) << served.output();
}

}  // namespace
}  // namespace cloudapi::testing
