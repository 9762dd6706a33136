// A 189 Cloud account of the fake through the running program, in the
// personal space and in a family space: a file read byte for byte,
// written in several slices through the queue, renamed, moved, overwritten
// (the family space's batch tasks finishing late) and deleted, over "/dav"
// and through a FUSE mount of the program's own.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "api/scoped_env.hpp"
#include "support/fake_189.hpp"
#include "support/served_cloud.hpp"

namespace cloudapi::testing {
namespace {

using api_test::ScopedEnv;

std::string bytes_of(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + seed * 7 + i / 4099) % 251);
    return out;
}

// A space of the fake as a tree of paths: the personal one from "-11",
// the family one from its root "".
CloudTree tree_of(const Fake189& fake, std::string root, std::optional<std::string> family) {
    auto node_at = [&fake, root, family](const std::string& path) -> std::optional<Fake189::Node> {
        std::optional<Fake189::Node> node;
        std::string parent = root;
        std::stringstream parts(path);
        for (std::string part; std::getline(parts, part, '/');) {
            node = fake.child_named(parent, family, part);
            if (!node) return std::nullopt;
            parent = node->id;
        }
        return node;
    };
    CloudTree tree;
    tree.content = [node_at](const std::string& path) -> std::optional<std::string> {
        auto node = node_at(path);
        if (!node || node->dir) return std::nullopt;
        return node->content;
    };
    tree.file_names = [&fake, node_at, root, family](const std::string& folder) {
        std::vector<std::string> names;
        std::string parent = root;
        if (!folder.empty()) {
            auto node = node_at(folder);
            if (!node) return names;
            parent = node->id;
        }
        for (const auto& child : fake.children(parent, family)) {
            if (!child.dir) names.push_back(child.name);
        }
        return names;
    };
    return tree;
}

class Cloud189Served : public ::testing::Test {
protected:
    Fake189 fake_;
    ScopedEnv web_{"CLOUD189_WEB_URL", fake_.server().base_url()};
    ScopedEnv login_{"CLOUD189_LOGIN_URL", fake_.server().base_url()};
    ScopedEnv mobile_{"CLOUD189_MOBILE_URL", fake_.server().base_url()};
    ScopedEnv api_{"CLOUD189_API_URL", fake_.server().base_url()};
    ScopedEnv upload_{"CLOUD189_UPLOAD_URL", fake_.server().base_url()};
    ScopedEnv no_service_{"QUILMAR_URL", ""};
};

TEST_F(Cloud189Served, PersonalFilesLiveThroughTheRunningProgram) {
    fake_.add("-11", "docs", true);
    const std::string content = bytes_of((3u << 20) + 41, 1);
    fake_.add("-11", "cloud.bin", false, std::nullopt, content);
    ServedCloud served("cloud189-served-personal", fake_.account(), "/189");
    served.start();
    check_served_cloud(served, tree_of(fake_, "-11", std::nullopt), "", "cloud.bin", content, "docs");
    EXPECT_EQ(served.stop(), 0) << served.output();
    EXPECT_EQ(fake_.bad_requests(), 0);
}

TEST_F(Cloud189Served, FamilyFilesLiveThroughTheRunningProgram) {
    fake_.finish_batch_tasks_late(true);
    fake_.add("", "box", true, "42");
    const std::string content = bytes_of((3u << 20) + 43, 2);
    fake_.add("", "shared.bin", false, "42", content);
    ServedCloud served("cloud189-served-family", fake_.account(), "/189");
    served.start();
    // The family space is the folder "家庭共享(Home)" of the account.
    check_served_cloud(served, tree_of(fake_, "", "42"), "家庭共享(Home)", "shared.bin", content, "box");
    EXPECT_EQ(served.stop(), 0) << served.output();
    EXPECT_EQ(fake_.bad_requests(), 0);
}

}  // namespace
}  // namespace cloudapi::testing
