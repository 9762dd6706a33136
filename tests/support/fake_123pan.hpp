// A fake 123pan open platform and its token relay on one local server: an
// in-memory tree of folders and files, bearer tokens that the relay renews,
// slice uploads to presigned addresses on the same server with rapid upload
// by MD5, and scripts that make chosen endpoints answer given codes.
//
//   Fake123pan pan;
//   auto api = Cloud123API::create(pan.tokens(), "1234567", pan.endpoints());
//   pan.add_file(0, "a.txt", "hello");
//   pan.script("/api/v1/file/list", {429, 429});   // then normal replies
//
// Every reply is the JSON envelope {"code", "message", "data"} with HTTP
// status 200; a request without a valid token gets code 401.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storages/api123/cloud123_api.hpp"
#include "support/fake_http_server.hpp"

namespace cloudapi::testing {

class Fake123pan {
public:
    struct Node {
        std::uint64_t id = 0;
        std::uint64_t parent = 0;
        std::string name;
        bool is_dir = false;
        std::string content;
        bool trashed = false;
    };

    struct Session {
        std::uint64_t parent = 0;
        std::string filename;
        std::string etag;
        std::uint64_t size = 0;
        std::map<std::uint64_t, std::string> slices;
    };

    Fake123pan();

    FakeHttpServer& server() { return server_; }
    storages::api123::Cloud123Endpoints endpoints() const;
    // The first token pair, valid for an hour from now.
    storages::Cloud123LoginInfo tokens() const;

    static constexpr std::uint64_t kUid = 1234567;

    std::uint64_t add_folder(std::uint64_t parent, const std::string& name);
    std::uint64_t add_file(std::uint64_t parent, const std::string& name, const std::string& content);
    std::optional<Node> node(std::uint64_t id) const;
    // The children of a folder that are not in the trash, by name.
    std::vector<Node> children(std::uint64_t parent) const;
    std::optional<Node> find(std::uint64_t parent, const std::string& name) const;

    // The next replies of `path` carry these codes (message "scripted"),
    // one per request, before the normal replies resume.
    void script(const std::string& path, std::vector<int> codes);
    // The next slice PUTs answer these HTTP statuses, one per request.
    void script_puts(std::vector<unsigned> statuses);
    // New sessions get this slice size (default 1 MiB).
    void set_slice_size(std::uint64_t size);
    // Completion answers "async" and the result is ready after `polls`
    // result requests.
    void set_async_completion(int polls);
    // Access tokens stop being accepted (the relay still renews them).
    void expire_access_tokens();
    // The relay answers every request with this status and body.
    void break_relay(unsigned status, std::string body);
    // Sessions and the slices they hold.
    std::map<std::string, Session> sessions() const;
    // The numbers of the slices PUT so far, in order.
    std::vector<std::uint64_t> put_slices() const;
    int relay_requests() const;

private:
    FakeResponse handle(const FakeRequest& request);
    FakeResponse envelope(int code, const std::string& message, const nlohmann::json& data = nullptr);
    FakeResponse relay(const FakeRequest& request);
    nlohmann::json record(const Node& node) const;

    mutable std::mutex mutex_;
    std::map<std::uint64_t, Node> nodes_;
    std::uint64_t next_id_ = 1000;
    std::set<std::string> access_tokens_;
    std::string refresh_token_ = "refresh-1";
    int token_serial_ = 1;
    int relay_requests_ = 0;
    std::optional<std::pair<unsigned, std::string>> broken_relay_;
    std::map<std::string, std::vector<int>> scripts_;
    std::vector<unsigned> put_statuses_;
    std::vector<std::uint64_t> put_slices_;
    std::map<std::string, Session> sessions_;
    int session_serial_ = 0;
    std::uint64_t slice_size_ = 1 << 20;
    std::optional<int> async_polls_;
    std::map<std::string, int> polls_seen_;
    FakeHttpServer server_;
};

// The MD5 of bytes as lower-case hex.
std::string fake_md5_hex(const std::string& bytes);

}  // namespace cloudapi::testing
