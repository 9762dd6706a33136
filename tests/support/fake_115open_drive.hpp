// A 115 open-platform account with a tree of folders and files behind the
// fake platform: listings, folder creation, rename, move, copy and delete,
// download addresses whose content host answers Range requests, and
// uploads by content hash or into the fake object store, whose completion
// callback files the object in the tree.
//
//   Fake115OpenDrive drive;
//   const auto docs = drive.add_folder(0, "docs");
//   drive.add_file(docs, "a.bin", "hello");
//   auto storage = drive.account();   // an account of user 42
//
// Requests need the bearer token of account(); a download address works
// for two hours and only for the User-Agent that asked for it, as the
// platform binds its addresses to the client.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storages/api115_open/cloud115_open_api.hpp"
#include "support/fake_115open_platform.hpp"
#include "support/fake_oss.hpp"

namespace cloudapi::testing {

// The SHA-1 of the bytes in upper-case hex, as the platform names content.
std::string sha1_upper(const std::string& data);

class Fake115OpenDrive {
public:
    struct Node {
        std::uint64_t id = 0;
        std::uint64_t parent = 0;
        // As stored: a rename that changes a file's extension keeps the old
        // one after "**" (the listing shows the part before it).
        std::string name;
        bool dir = false;
        std::string content;
        std::string pick_code;
    };

    static constexpr std::uint64_t kUserId = 42;
    static constexpr const char* kAccessToken = "open-access-1";

    Fake115OpenDrive();

    Fake115OpenPlatform& platform() { return platform_; }
    FakeOss& oss() { return oss_; }
    // The host of the download addresses.
    FakeHttpServer& content_host() { return content_; }

    // A new account object of the fake's user, its token valid for an hour.
    std::shared_ptr<storages::api115_open::Cloud115OpenAPI> account() const;

    std::uint64_t add_folder(std::uint64_t parent, const std::string& name);
    std::uint64_t add_file(std::uint64_t parent, const std::string& name, const std::string& content);
    // The children of a folder ("0" is the root), by id.
    std::vector<Node> children(std::uint64_t parent) const;
    // The child shown under `name` (the stored name up to "**").
    std::optional<Node> child_named(std::uint64_t parent, const std::string& name) const;
    // The node at a "/"-separated path of shown names below the root.
    std::optional<Node> at_path(const std::string& path) const;

    // Requests of the content host that asked for a range.
    int ranged_downloads() const;

private:
    FakeResponse files(const FakeRequest& request);
    FakeResponse add_folder_route(const FakeRequest& request);
    FakeResponse update(const FakeRequest& request);
    FakeResponse move(const FakeRequest& request);
    FakeResponse copy(const FakeRequest& request);
    FakeResponse remove(const FakeRequest& request);
    FakeResponse download_address(const FakeRequest& request);
    FakeResponse download(const FakeRequest& request);
    FakeResponse upload_init(const FakeRequest& request);
    FakeResponse upload_resume(const FakeRequest& request);
    FakeResponse upload_token(const FakeRequest& request);
    FakeResponse completed(const std::string& key, const std::string& object);

    using Handler = std::function<FakeResponse(Fake115OpenDrive&, const FakeRequest&)>;
    // Each route under the lock, refused without the bearer token.
    void route(const char* method, const char* path, Handler handler);
    bool is_folder(std::uint64_t id) const;
    std::uint64_t add_node(std::uint64_t parent, const std::string& name, bool dir, const std::string& content);
    nlohmann::json item(const Node& node) const;
    void remove_tree(std::uint64_t id);
    std::uint64_t copy_tree(std::uint64_t id, std::uint64_t to);

    // An upload announced by "/open/upload/init" and not yet completed.
    struct Pending {
        std::uint64_t parent = 0;
        std::string name;
        std::string sha1;
    };

    mutable std::mutex mutex_;
    std::map<std::uint64_t, Node> nodes_;
    std::uint64_t next_id_ = 1000;
    std::map<std::string, Pending> pending_;       // by pick code
    std::map<std::string, std::string> objects_;   // object key -> pick code
    std::map<std::string, std::string> agents_;    // pick code -> User-Agent its address was given to
    int ranged_downloads_ = 0;
    Fake115OpenPlatform platform_;
    FakeOss oss_;
    FakeHttpServer content_;
};

}  // namespace cloudapi::testing
