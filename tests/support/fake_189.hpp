// A fake 189 Cloud on 127.0.0.1: the web API, the upload host and the
// sign-in pages on one server, whose address stands for all five hosts.
//
// Every signed request is checked as the service would: its session key
// must be current, its signature (HMAC-SHA1 over the signed text) must
// match under that session's secret, and the enciphered parameters must
// decipher. A request that fails the check is answered 400 with a "code"
// and "msg" and counted in bad_requests(). Sessions get random keys and
// secrets; a renewal from the access token replaces them, and
// expire_sessions() makes the current ones answer "InvalidSessionKey".
//
// The tree holds the personal space (root "-11") and one family space
// ("42", remark name "Home") whose root folder has the empty id. A rename
// onto a name its folder holds already is refused, as the service does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "storages/api189/cloud189_api.hpp"
#include "support/fake_http_server.hpp"

namespace cloudapi::testing {

// AES-128-ECB decipher of upper-case hex under the first 16 bytes of the
// secret, and "a=1&b=2" as a map; none when either fails.
std::optional<std::map<std::string, std::string>> decipher_189_params(const std::string& hex,
                                                                    const std::string& secret);

class Fake189 {
public:
    struct Node {
        std::string id;
        std::string name;
        bool dir = false;
        std::string parent;
        // The family space, none for the personal one.
        std::optional<std::string> family;
        std::string content;
    };

    // A signed request as the fake understood it.
    struct Signed {
        std::string path;
        bool family_session = false;
        std::map<std::string, std::string> params;
        FakeRequest request;
    };

    Fake189();

    FakeHttpServer& server() { return server_; }
    storages::api189::Cloud189Hosts hosts() const;
    // The account's current login record (what a sign-in gives).
    storages::Cloud189LoginInfo login_info() const;
    // An account object over this fake, signed in.
    std::shared_ptr<storages::api189::Cloud189API> account(bool with_family = true) const;

    // Adds a node; its id is returned (a new number unless given).
    std::string add(std::string parent, std::string name, bool dir, std::optional<std::string> family = std::nullopt,
                    std::string content = "", std::optional<std::string> id = std::nullopt);
    std::optional<Node> node(const std::string& id) const;
    // Children of a folder of a space, in insertion order.
    std::vector<Node> children(const std::string& parent, const std::optional<std::string>& family) const;
    std::optional<Node> child_named(const std::string& parent, const std::optional<std::string>& family,
                                    const std::string& name) const;

    // The current sessions stop being accepted.
    void expire_sessions();
    // Renewals answered so far.
    int renewals() const;
    // Signed requests that failed the check.
    int bad_requests() const;
    // Every signed request that passed, in order.
    std::vector<Signed> signed_requests() const;
    std::vector<Signed> signed_requests(const std::string& path) const;
    // Batch tasks take effect as on the service, some time after their
    // creation was answered (here: once the next signed request has been
    // answered, or two seconds on); by default at once.
    void finish_batch_tasks_late(bool late);
    // Batch tasks created, as (type, form).
    std::vector<std::vector<std::pair<std::string, std::string>>> batch_tasks() const;
    // Slice PUTs received, as (upload id, part number).
    std::vector<std::pair<std::string, std::uint64_t>> slice_puts() const;
    // The slices an upload holds.
    std::vector<std::uint64_t> held_slices(const std::string& upload_id) const;
    // The next `times` PUTs of slice `part` are refused with 403 "denied".
    void refuse_slice(std::uint64_t part, int times);
    // Contents the service holds already, by upper-case MD5.
    void hold_content(const std::string& content);

    // Scan states answered to the QR poll, in order; the last repeats.
    // Each is (status, redirectUrl or none).
    void script_scan(std::vector<std::pair<int, std::optional<std::string>>> states);
    // The login page's text (a page with every parameter by default).
    void set_login_page(std::string page);
    static std::string full_login_page();

private:
    struct Session {
        std::string key;
        std::string secret;
    };
    struct Upload {
        std::string parent;
        std::optional<std::string> family;
        std::string name;
        std::uint64_t size = 0;
        std::uint64_t slice_size = 0;
        std::string md5;
        std::map<std::uint64_t, std::string> slices;
    };

    // Runs the late batch tasks that are due; the tree changes even while
    // it is only looked at, as the service's does. Called under the lock.
    void settle_late_tasks() const;
    // Checks a signed request; the reply when it fails.
    std::optional<FakeResponse> check(const FakeRequest& request, Signed& out);
    void new_sessions();
    void install_routes();
    FakeResponse listing(const Signed& call, bool search);
    std::string folder_xml(const Node& node) const;
    std::string file_xml(const Node& node) const;

    FakeHttpServer server_;
    mutable std::mutex mutex_;
    Session personal_;
    Session family_;
    std::vector<Session> expired_;
    std::string access_token_ = "access-token-1";
    int renewals_ = 0;
    int bad_requests_ = 0;
    std::uint64_t next_id_ = 1000;
    std::vector<Node> nodes_;
    std::vector<Signed> signed_;
    std::vector<std::vector<std::pair<std::string, std::string>>> batches_;
    bool late_batch_tasks_ = false;
    // Signed requests answered, and the late tasks with the count at
    // which each takes effect.
    std::size_t answered_ = 0;
    struct LateTask {
        std::size_t after_answers = 0;
        std::chrono::steady_clock::time_point at_the_latest;
        std::function<void()> run;
    };
    mutable std::vector<LateTask> late_tasks_;
    std::vector<std::pair<std::string, std::uint64_t>> puts_;
    std::map<std::string, Upload> uploads_;
    std::map<std::string, std::string> held_contents_;
    std::vector<std::pair<int, std::optional<std::string>>> scan_states_;
    std::size_t scan_index_ = 0;
    std::map<std::uint64_t, int> refused_slices_;
    // The MD5 (Base64) announced for each (upload id, slice).
    std::map<std::pair<std::string, std::uint64_t>, std::string> slice_md5s_;
    std::string login_page_;
};

}  // namespace cloudapi::testing
