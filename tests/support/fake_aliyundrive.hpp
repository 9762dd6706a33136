// A fake Aliyun Drive open platform and token relay on one local server,
// answering as the platform's REST API does: bearer tokens that the relay
// hands out, drives with folders and files, paged listings and search,
// folder creation, update, move, copy, delete and trash, download links
// carrying "x-oss-expires" that serve ranged GETs, memberships, space and
// name paths, and the QR-code sign-in with scripted statuses. Every request
// is recorded by the server; scripted replies override a route's next
// answers.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storages/aliyundrive_open/aliyundrive_api.hpp"
#include "support/fake_http_server.hpp"

namespace cloudapi::testing {

class FakeAliyunDrive {
public:
    struct Item {
        std::string drive_id;
        std::string file_id;
        std::string parent_file_id;
        std::string name;
        bool is_dir = false;
        std::string content;
        std::optional<int> punish_flag;
    };

    FakeAliyunDrive();
    FakeAliyunDrive(const FakeAliyunDrive&) = delete;
    FakeAliyunDrive& operator=(const FakeAliyunDrive&) = delete;

    FakeHttpServer& server() { return server_; }
    // The API and the relay, both on the fake server.
    storages::aliyundrive_open::AliyunDriveEndpoints endpoints() const;

    // ---- accounts and tokens ------------------------------------------------
    std::string user_id = "u-100";
    std::string user_name = "Nick";
    std::string default_drive = "d1";
    std::optional<std::string> resource_drive = std::string("r1");
    std::optional<std::string> backup_drive = std::string("b1");
    // Access tokens the relay hands out live this long.
    std::uint64_t token_lifetime = 7200;
    // A refresh token the relay accepts; each renewal hands out a new
    // access token ("at-1", "at-2", ...) and, with rotate_refresh_tokens, a
    // new refresh token that replaces the accepted one.
    std::string refresh_token = "rt-0";
    bool rotate_refresh_tokens = false;
    // Authorization codes the relay exchanges for tokens.
    std::vector<std::string> auth_codes = {"code-1"};
    // An access token the platform takes without a renewal.
    void accept_access_token(const std::string& token);
    // Access tokens handed out so far.
    std::vector<std::string> issued_access_tokens() const;
    std::string current_refresh_token() const;

    // ---- the QR sign-in ---------------------------------------------------------
    std::string qr_sid = "sid/1";
    // The status replies in turn; the last one repeats.
    std::vector<nlohmann::json> qr_statuses = {{{"status", "WaitLogin"}}};

    // ---- the tree ------------------------------------------------------------------
    std::string add_folder(const std::string& drive_id, const std::string& parent_file_id, const std::string& name);
    std::string add_file(const std::string& drive_id, const std::string& parent_file_id, const std::string& name,
                         std::string content, std::optional<int> punish_flag = std::nullopt);
    std::optional<Item> item(const std::string& file_id) const;
    // The children of a folder in the platform's order.
    std::vector<Item> children(const std::string& drive_id, const std::string& parent_file_id) const;
    // Items per page of listings.
    std::size_t page_size = 100;
    // Link lifetime stamped into "x-oss-expires" (Unix seconds from now).
    std::uint64_t link_lifetime = 900;

    // ---- uploads ------------------------------------------------------------------------
    // Content the platform holds, so a creation with its hash (and the
    // right proof) is a rapid upload, and a matching pre-hash is answered
    // "Pre hash matched.".
    void add_known_content(std::string content);
    // Lifetime of part addresses ("x-oss-expires", seconds from now; may be
    // negative to hand out expired ones).
    std::int64_t part_link_lifetime = 900;
    // Stored parts per listUploadedParts page.
    std::size_t uploaded_parts_page = 2;
    // Report stored parts without their size (as some replies do).
    bool list_parts_without_size = false;
    // The parts an open upload holds: number -> bytes.
    std::map<std::uint32_t, std::string> stored_parts(const std::string& upload_id) const;
    // Creation bodies seen, and whether their proof codes were right.
    std::vector<bool> proofs_checked() const;

    // ---- scripts -----------------------------------------------------------------------
    // The next requests to `path` get these replies instead of the route's
    // own; "/upload" scripts every part's PUT, "/upload/<n>" part n's, and
    // "/access_token" the relay's token exchange.
    void script(const std::string& path, std::vector<FakeResponse> replies);

    // The JSON bodies of the requests to `path`, in order.
    std::vector<nlohmann::json> bodies(const std::string& path) const;

    struct State;

private:
    void add_routes();
    void add_upload_routes();
    // Declared before the server, so the server (whose handlers use it)
    // stops first.
    std::shared_ptr<State> state_;
    FakeHttpServer server_;
};

}  // namespace cloudapi::testing
