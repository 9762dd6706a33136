/*
 * Plays a cloud drive's HTTP API from memory: the token relay, the account, the file tree and
 * multipart uploads. Two sets of routes, registered at construction, work on one shared State, and
 * the public methods seed or inspect that same State under its mutex. A request to an API route
 * first uses up a scripted reply if one is queued for its path, then needs a bearer token that was
 * planted or issued, and only then touches the items. An upload runs from create, which hands out
 * part links, through one PUT per part to complete, which turns the joined parts into an item;
 * create can also finish at once when the content is already known and the caller proves it holds
 * it.
 */
#include "support/fake_aliyundrive.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace cloudapi::testing {

using nlohmann::json;

// The data behind both the public methods and the route handlers. The handlers keep their own
// shared_ptr to it. The members are read and written with the mutex held, and since that is a
// plain std::mutex, code already holding it must not call a public method that locks it again.
struct FakeAliyunDrive::State {
    mutable std::mutex mutex;
    std::vector<Item> items;
    // Holds planted and issued tokens alike; a token stays valid once it is in here, because
    // nothing removes it.
    std::set<std::string> valid_tokens;
    // In order of issue; its size also numbers the next access and refresh tokens.
    std::vector<std::string> issued;
    // Empty until the first unscripted grant request, which copies the public refresh_token member
    // into it. From then on this value counts and the public member is no longer read.
    std::string refresh_token;
    std::size_t qr_polls = 0;
    // One counter for folders, files, copies and pending uploads, so a file id is not given out
    // twice.
    std::uint64_t next_id = 1;
    // Replies queued per path and served first in, first out. The keys are plain lookup names: the
    // token route uses "/access_token" and the part route "/upload" or "/upload/" plus the part
    // number.
    std::map<std::string, std::deque<FakeResponse>> scripts;
    // Contents that a create request can match by hash, filled by add_known_content and by each
    // completed upload.
    std::vector<std::string> known_contents;
    struct Upload {
        std::string drive_id;
        std::string parent_file_id;
        // Reserved when the upload is created; the item with this id shows up in the tree only
        // after complete.
        std::string file_id;
        std::string name;
        std::uint64_t size = 0;
        // How many parts the create request announced. The complete request needs the numbers 1 up
        // to this count.
        std::uint32_t parts = 0;
        // Keyed by part number, so iteration is in ascending order, which the paging of the
        // uploaded parts relies on.
        std::map<std::uint32_t, std::string> stored;
    };
    std::map<std::string, Upload> uploads;
    // One entry for each create request whose content hash and size matched a known content: true
    // if its proof was right.
    std::vector<bool> proofs;
};

namespace {

// Gives the digest as upper-case hex, so the byte 0x0a becomes "0A". The create route compares
// these strings exactly, so a client has to send its hashes in upper case to match.
std::string sha1_hex(const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha1(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02X}", digest[i]);
    return out;
}

// Whole seconds since the epoch, the unit of the x-oss-expires values in the links.
std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

FakeResponse error_reply(unsigned status, const std::string& code, const std::string& message) {
    return FakeResponse::json(status, {{"code", code}, {"message", message}});
}

}  // namespace

FakeAliyunDrive::FakeAliyunDrive() : state_(std::make_shared<State>()) {
    add_routes();
    add_upload_routes();
}

// Makes a content eligible for a rapid upload without adding an item to the tree.
void FakeAliyunDrive::add_known_content(std::string content) {
    std::lock_guard lock(state_->mutex);
    state_->known_contents.push_back(std::move(content));
}

// Returns a copy taken under the lock. An unknown upload id and an upload without parts both give
// an empty map.
std::map<std::uint32_t, std::string> FakeAliyunDrive::stored_parts(const std::string& upload_id) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->uploads.find(upload_id);
    return found == state_->uploads.end() ? std::map<std::uint32_t, std::string>{} : found->second.stored;
}

std::vector<bool> FakeAliyunDrive::proofs_checked() const {
    std::lock_guard lock(state_->mutex);
    return state_->proofs;
}

// Both endpoints point at the same server, which answers the relay paths and the API paths side by
// side.
storages::aliyundrive_open::AliyunDriveEndpoints FakeAliyunDrive::endpoints() const {
    return {server_.base_url(), server_.base_url()};
}

// Lets a test use a token without going through a grant. It does not appear in
// issued_access_tokens and does not shift the numbering of issued tokens.
void FakeAliyunDrive::accept_access_token(const std::string& token) {
    std::lock_guard lock(state_->mutex);
    state_->valid_tokens.insert(token);
}

std::vector<std::string> FakeAliyunDrive::issued_access_tokens() const {
    std::lock_guard lock(state_->mutex);
    return state_->issued;
}

// Before the first grant request the shared state holds no refresh token yet, so the public member
// that will seed it is returned instead.
std::string FakeAliyunDrive::current_refresh_token() const {
    std::lock_guard lock(state_->mutex);
    return state_->refresh_token.empty() ? refresh_token : state_->refresh_token;
}

// Takes the parent id as given, without looking it up, so the id of a root that is not an item
// works as a parent. The ids run "f1", "f2" and so on.
std::string FakeAliyunDrive::add_folder(const std::string& drive_id, const std::string& parent_file_id,
                                        const std::string& name) {
    std::lock_guard lock(state_->mutex);
    Item item{drive_id, fmt::format("f{}", state_->next_id++), parent_file_id, name, true, {}, std::nullopt};
    state_->items.push_back(item);
    return item.file_id;
}

std::string FakeAliyunDrive::add_file(const std::string& drive_id, const std::string& parent_file_id,
                                      const std::string& name, std::string content,
                                      std::optional<int> punish_flag) {
    std::lock_guard lock(state_->mutex);
    Item item{drive_id, fmt::format("f{}", state_->next_id++), parent_file_id, name, false, std::move(content),
              punish_flag};
    state_->items.push_back(item);
    return item.file_id;
}

std::optional<FakeAliyunDrive::Item> FakeAliyunDrive::item(const std::string& file_id) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& item : state_->items) {
        if (item.file_id == file_id) return item;
    }
    return std::nullopt;
}

// Direct children only, in the order in which the items were added; both the drive and the parent
// have to match.
std::vector<FakeAliyunDrive::Item> FakeAliyunDrive::children(const std::string& drive_id,
                                                            const std::string& parent_file_id) const {
    std::lock_guard lock(state_->mutex);
    std::vector<Item> out;
    for (const auto& item : state_->items) {
        if (item.drive_id == drive_id && item.parent_file_id == parent_file_id) out.push_back(item);
    }
    return out;
}

// Appends to what is already queued for the path. Each reply is used once, and it is sent before
// the token check, so it also reaches a caller with an invalid token.
void FakeAliyunDrive::script(const std::string& path, std::vector<FakeResponse> replies) {
    std::lock_guard lock(state_->mutex);
    auto& queue = state_->scripts[path];
    for (auto& reply : replies) queue.push_back(std::move(reply));
}

// The JSON bodies of the recorded requests whose path is exactly this one. A request without a
// body adds a null value, so the entries still line up with the number of requests.
std::vector<json> FakeAliyunDrive::bodies(const std::string& path) const {
    std::vector<json> out;
    for (const auto& request : server_.requests()) {
        if (request.path == path) out.push_back(request.body.empty() ? json() : request.json());
    }
    return out;
}

void FakeAliyunDrive::add_routes() {
    auto state = state_;
    // Every API route: a scripted reply first, then the bearer token check.
    auto api = [this, state](std::string method, std::string path,
                             std::function<FakeResponse(const FakeRequest&, State&)> handler) {
        // The lock is held from the queue lookup to the end of the handler, so handlers get the
        // State already locked and must not lock it themselves.
        server_.on(method, path, [this, state, path, handler](const FakeRequest& request) {
            std::lock_guard lock(state->mutex);
            auto& queue = state->scripts[path];
            if (!queue.empty()) {
                FakeResponse reply = std::move(queue.front());
                queue.pop_front();
                return reply;
            }
            const auto auth = request.header("Authorization").value_or("");
            // The prefix test comes first, so substr(7), which skips "Bearer " with its space, is
            // only reached on a long enough header.
            if (!auth.starts_with("Bearer ") || !state->valid_tokens.contains(auth.substr(7))) {
                return error_reply(401, "AccessTokenInvalid", "AccessToken is invalid. ErrValidateTokenFailed");
            }
            return handler(request, *state);
        });
    };
    // Builds the JSON of one item for the listings. The two dates are fixed and in different
    // notations, one in UTC with milliseconds and one with a +08:00 offset, so a client has to
    // parse both.
    auto item_json = [this](const Item& item) {
        json out = {{"drive_id", item.drive_id},
                    {"domain_id", "bj29"},
                    {"file_id", item.file_id},
                    {"name", item.name},
                    {"type", item.is_dir ? "folder" : "file"},
                    {"created_at", "2024-05-01T08:30:15.123Z"},
                    {"updated_at", "2024-05-02T16:30:15+08:00"},
                    {"parent_file_id", item.parent_file_id}};
        // Folders carry no size or hash members at all. A file's hash is computed from its content
        // on each call, so it cannot drift from the bytes.
        if (!item.is_dir) {
            out["size"] = item.content.size();
            out["content_hash"] = sha1_hex(item.content);
            out["content_hash_name"] = "sha1";
            out["file_extension"] = nullptr;
        }
        if (item.punish_flag) out["punish_flag"] = *item.punish_flag;
        return out;
    };
    // Returns a pointer into the items vector. It is good only while the lock is held and until an
    // item is added or erased.
    auto find = [](State& s, const std::string& file_id) -> Item* {
        for (auto& item : s.items) {
            if (item.file_id == file_id) return &item;
        }
        return nullptr;
    };

    // ---- relay ----
    server_.on("GET", "/qrcode_url", [this](const FakeRequest&) {
        return FakeResponse::json(200, {{"qrCodeUrl", "https://qr.example/show"}, {"sid", qr_sid}});
    });
    // Registered directly and not through api, because a caller asking for a token has no bearer
    // token to show yet. The path varies with grant and value, so scripted replies are looked up
    // under the fixed key "/access_token".
    server_.on("GET", "/access_token/{grant}/{value}", [this, state](const FakeRequest& request) {
        std::lock_guard lock(state->mutex);
        auto& queue = state->scripts["/access_token"];
        if (!queue.empty()) {
            FakeResponse reply = std::move(queue.front());
            queue.pop_front();
            return reply;
        }
        const std::string grant = request.param("grant");
        const std::string value = request.param("value");
        // The seed is taken here and not in the constructor, so a test can still change the public
        // member before the first grant.
        if (state->refresh_token.empty()) state->refresh_token = refresh_token;
        bool known = false;
        // Only the current refresh token is accepted; once it has been rotated, the previous one
        // gets the 400 reply.
        if (grant == "refresh_token") known = value == state->refresh_token;
        if (grant == "authorization_code") {
            // Codes are only looked up, not used up, so the same code can be exchanged again.
            known = std::find(auth_codes.begin(), auth_codes.end(), value) != auth_codes.end();
        }
        if (!known) return FakeResponse::json(400, {{"error", "invalid grant"}});
        // Counts from one: the first token is "at-1", the next "at-2".
        const std::string token = fmt::format("at-{}", state->issued.size() + 1);
        state->issued.push_back(token);
        state->valid_tokens.insert(token);
        // An authorization code replaces the refresh token even when rotation is off. The token
        // was pushed just above, so the numbers agree: the grant that issues "at-2" gives "rt-2"
        // if it rotates.
        if (rotate_refresh_tokens || grant == "authorization_code") {
            state->refresh_token = fmt::format("rt-{}", state->issued.size());
        }
        return FakeResponse::json(200, {{"token_type", "Bearer"},
                                        {"access_token", token},
                                        {"refresh_token", state->refresh_token},
                                        {"expires_in", token_lifetime}});
    });
    server_.on("GET", "/oauth/qrcode/{sid}/status", [this, state](const FakeRequest& request) {
        std::lock_guard lock(state->mutex);
        if (request.param("sid") != qr_sid) return FakeResponse::json(404, {{"message", "no such code"}});
        // Each poll moves one status further and then stays on the last. With three statuses, five
        // polls use the indexes 0, 1, 2, 2, 2. The list must hold at least one entry.
        const json status = qr_statuses[std::min(state->qr_polls++, qr_statuses.size() - 1)];
        return FakeResponse::json(200, status);
    });

    // ---- account ----
    api("GET", "/oauth/users/info", [this](const FakeRequest&, State&) {
        return FakeResponse::json(200, {{"id", user_id}, {"name", user_name}, {"phone", nullptr}});
    });
    api("POST", "/adrive/v1.0/user/getDriveInfo", [this](const FakeRequest&, State&) {
        json reply = {{"user_id", user_id}, {"default_drive_id", default_drive}};
        // An account without a resource or backup drive has no such member in the reply, rather
        // than a null one.
        if (resource_drive) reply["resource_drive_id"] = *resource_drive;
        if (backup_drive) reply["backup_drive_id"] = *backup_drive;
        return FakeResponse::json(200, reply);
    });
    api("POST", "/v1.0/user/getVipInfo", [](const FakeRequest&, State&) {
        return FakeResponse::json(200, {{"identity", "member"},
                                        {"level", "20TB"},
                                        {"expire", 1700000000},
                                        {"thirdPartyVip", false},
                                        {"thirdPartyVipExpire", 0}});
    });
    api("POST", "/adrive/v1.0/user/getSpaceInfo", [](const FakeRequest&, State&) {
        return FakeResponse::json(200, {{"personal_space_info", {{"used_size", 100}, {"total_size", 1000}}}});
    });

    // ---- files ----
    auto listing = [this, item_json](const FakeRequest& request, State& s) {
        const json body = request.json();
        const std::string drive_id = body.at("drive_id");
        const std::string parent = body.at("parent_file_id");
        std::vector<const Item*> matches;
        if (body.at("query").is_string()) {
            // name match "text": every item of the drive whose name holds it.
            std::string query = body.at("query");
            const auto open = query.find('"');
            // Takes what stands between the first quote and the last character, which is expected
            // to be the closing quote. For name match "ab" the size is 15 and the quote is at 11,
            // so two characters from 12 on give ab.
            const std::string text = query.substr(open + 1, query.size() - open - 2);
            for (const auto& item : s.items) {
                if (item.drive_id == drive_id && item.name.find(text) != std::string::npos) matches.push_back(&item);
            }
        } else {
            for (const auto& item : s.items) {
                if (item.drive_id == drive_id && item.parent_file_id == parent) matches.push_back(&item);
            }
        }
        std::size_t start = 0;
        // A marker is "m" plus the index of the next match, so "m2" resumes at index 2. The first
        // page is asked for with null.
        if (body.at("marker").is_string()) start = std::stoul(body.at("marker").get<std::string>().substr(1));
        // The page_size member can force paging on a client that asks for large pages.
        const std::size_t limit = std::min<std::size_t>(page_size, body.at("limit").get<std::size_t>());
        json items = json::array();
        for (std::size_t i = start; i < matches.size() && i < start + limit; ++i) items.push_back(item_json(*matches[i]));
        // With five matches and a limit of 2 the pages start at 0, 2 and 4, and the markers are
        // "m2", "m4" and then an empty string, which ends the listing.
        const std::string next = start + limit < matches.size() ? fmt::format("m{}", start + limit) : "";
        return FakeResponse::json(200, {{"items", items}, {"next_marker", next}});
    };
    api("POST", "/adrive/v1.0/openFile/list", listing);
    api("POST", "/adrive/v1.0/openFile/search", listing);
    auto not_found = [] { return error_reply(404, "NotFound.File", "The resource file cannot be found."); };
    api("POST", "/adrive/v1.0/openFile/update", [find, not_found](const FakeRequest& request, State& s) {
        const json body = request.json();
        Item* item = find(s, body.at("file_id"));
        // The drive has to match as well: a known file id with the wrong drive id is answered like
        // a missing file.
        if (!item || item->drive_id != body.at("drive_id")) return not_found();
        item->name = body.at("name");
        return FakeResponse::json(200, {{"file_id", item->file_id}, {"name", item->name}});
    });
    api("POST", "/adrive/v1.0/openFile/move", [find, not_found](const FakeRequest& request, State& s) {
        const json body = request.json();
        Item* item = find(s, body.at("file_id"));
        if (!item || item->drive_id != body.at("drive_id")) return not_found();
        // The item keeps its file id, so the entries below a moved folder still name it as their
        // parent. Their own records are not touched.
        item->drive_id = body.at("to_drive_id");
        item->parent_file_id = body.at("to_parent_file_id");
        return FakeResponse::json(200, {{"file_id", item->file_id}});
    });
    api("POST", "/adrive/v1.0/openFile/copy", [find, not_found](const FakeRequest& request, State& s) {
        const json body = request.json();
        Item* item = find(s, body.at("file_id"));
        if (!item || item->drive_id != body.at("drive_id")) return not_found();
        // A copy by value, needed because push_back may reallocate the vector and leave the item
        // pointer dangling. Only this one entry is duplicated, not what lies below a folder.
        Item copy = *item;
        copy.file_id = fmt::format("f{}", s.next_id++);
        copy.drive_id = body.at("to_drive_id");
        copy.parent_file_id = body.at("to_parent_file_id");
        s.items.push_back(copy);
        return FakeResponse::json(200, {{"file_id", copy.file_id}});
    });
    // Shared by delete and trash: both take the item out of the tree for good, since no recycle
    // bin is kept.
    auto remove = [not_found](const FakeRequest& request, State& s) {
        const json body = request.json();
        const std::string file_id = body.at("file_id");
        auto it = std::find_if(s.items.begin(), s.items.end(), [&](const Item& item) {
            return item.file_id == file_id && item.drive_id == body.at("drive_id");
        });
        if (it == s.items.end()) return not_found();
        // The reply is built before the erase, which invalidates the iterator it reads from.
        const json reply = {{"drive_id", it->drive_id}, {"file_id", it->file_id}};
        s.items.erase(it);
        return FakeResponse::json(200, reply);
    };
    api("POST", "/adrive/v1.0/openFile/delete", remove);
    api("POST", "/adrive/v1.0/openFile/recyclebin/trash", remove);
    api("POST", "/adrive/v1.0/openFile/get", [find, not_found](const FakeRequest& request, State& s) {
        const json body = request.json();
        Item* item = find(s, body.at("file_id"));
        if (!item) return not_found();
        std::string path;
        // Walks up the parents and puts each name in front, stopping at the first parent id that
        // is not an item. File c in folder b below the root gives "/c", then "/b/c", and
        // "root:/b/c" in the reply. The parent links must not form a loop.
        for (Item* at = item; at; at = find(s, at->parent_file_id)) path = "/" + at->name + path;
        return FakeResponse::json(200, {{"file_id", item->file_id}, {"drive_id", item->drive_id}, {"name_path", "root:" + path}});
    });
    api("POST", "/adrive/v1.0/openFile/getDownloadUrl", [this, find, not_found](const FakeRequest& request, State& s) {
        const json body = request.json();
        Item* item = find(s, body.at("file_id"));
        if (!item || item->is_dir) return not_found();
        // The configured lifetime shows only in x-oss-expires, counted from now; the expiration
        // member is a fixed date.
        return FakeResponse::json(200, {{"url", server_.url("/download/" + item->file_id + "?x-oss-expires=" +
                                                            std::to_string(unix_now() + link_lifetime))},
                                        {"expiration", "2030-01-01T00:00:00.000Z"},
                                        {"method", "GET"}});
    });
    // Registered directly, so a download link needs no bearer token and takes no scripted replies.
    server_.on("GET", "/download/{id}", [state, find](const FakeRequest& request) {
        std::lock_guard lock(state->mutex);
        Item* item = find(*state, request.param("id"));
        if (!item) return FakeResponse::empty(404);
        return FakeResponse::file(item->content);
    });
}

}  // namespace cloudapi::testing

namespace cloudapi::testing {

namespace {

// Standard padded Base64. Three bytes become four characters ("Man" gives "TWFu"); two leftover
// bytes end in one "=" ("Ma" gives "TWE=") and a single one in two ("M" gives "TQ==").
std::string base64(std::string_view bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size rather than i < size - 2, which would wrap around for inputs shorter
    // than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts keep bytes from 0x80 up from being sign-extended and spilling ones into the
        // higher bits.
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += alphabet[(v >> k) & 63];
    }
    if (bytes.size() - i == 1) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += "=";
    }
    return out;
}

// The proof the platform expects from a holder of `content` and `token`.
std::string expected_proof(const std::string& token, const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(token.data(), token.size(), digest, &length, EVP_md5(), nullptr);
    std::uint64_t v = 0;
    // Reads the first eight digest bytes as one big-endian number, the same value as the first 16
    // hex digits of the MD5.
    for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
    // The empty case is split off because a modulo by zero is undefined. Otherwise the offset is
    // below the size, so at least one byte is left to encode.
    const std::uint64_t offset = content.empty() ? 0 : v % content.size();
    // substr stops at the end of the content: with 10 bytes and offset 7 the proof covers three
    // bytes, not eight. Empty content gives an empty proof.
    return base64(std::string_view(content).substr(offset, 8));
}

// The part upload route reports its errors in XML, unlike the JSON errors of the API routes, so a
// client needs a second way to read them.
FakeResponse xml_error(unsigned status, const std::string& code) {
    return FakeResponse::text(status, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code +
                                          "</Code><Message>" + code + "</Message><RequestId>1</RequestId></Error>",
                              "application/xml");
}

}  // namespace

// These routes do the scripted reply and the token check themselves through the helpers below, in
// the same order as the api wrapper of add_routes. The helpers lock nothing; each handler takes
// the mutex before it calls them.
void FakeAliyunDrive::add_upload_routes() {
    auto state = state_;
    auto scripted = [](State& s, const std::string& path) -> std::optional<FakeResponse> {
        auto& queue = s.scripts[path];
        if (queue.empty()) return std::nullopt;
        FakeResponse reply = std::move(queue.front());
        queue.pop_front();
        return reply;
    };
    auto authorized = [](State& s, const FakeRequest& request) {
        const auto auth = request.header("Authorization").value_or("");
        return auth.starts_with("Bearer ") && s.valid_tokens.contains(auth.substr(7));
    };
    // Makes new links for the given part numbers, each counting its lifetime from now. With a
    // lifetime of 60 at second 1000 the link says 1060, and the PUT route takes it up to and
    // including that second.
    auto part_urls = [this](const std::string& upload_id, const json& numbers) {
        json parts = json::array();
        for (const auto& p : numbers) {
            const std::uint32_t n = p.at("part_number");
            const auto expires = static_cast<std::int64_t>(unix_now()) + part_link_lifetime;
            parts.push_back({{"part_number", n},
                             {"upload_url", server_.url("/upload/" + upload_id + "/" + std::to_string(n) +
                                                        "?x-oss-expires=" + std::to_string(expires) +
                                                        "&x-oss-signature=sig")},
                             {"internal_upload_url", "http://internal.invalid/part"},
                             {"content_type", ""}});
        }
        return parts;
    };
    // The create route of the file tree answers folders; files come here.
    server_.on("POST", "/adrive/v1.0/openFile/create", [this, state, scripted, authorized, part_urls](const FakeRequest& request) {
        std::lock_guard lock(state->mutex);
        if (auto reply = scripted(*state, "/adrive/v1.0/openFile/create")) return *reply;
        if (!authorized(*state, request)) return error_reply(401, "AccessTokenInvalid", "AccessToken is invalid.");
        const json body = request.json();
        // A folder is complete at once: it gets no upload id and needs no complete request.
        if (body.at("type") == "folder") {
            Item item{body.at("drive_id"), fmt::format("f{}", state->next_id++), body.at("parent_file_id"),
                      body.at("name"), true, {}, std::nullopt};
            state->items.push_back(item);
            return FakeResponse::json(200, {{"parent_file_id", item.parent_file_id}, {"type", "folder"},
                                            {"file_id", item.file_id}, {"drive_id", item.drive_id},
                                            {"file_name", item.name}});
        }
        // First stage of the rapid upload: the hash of the first 1024 bytes, or of the whole
        // content if it is shorter. A match always ends in the 400 reply, so the follow-up request
        // has to send pre_hash as null along with the full hash and the proof.
        if (body.at("pre_hash").is_string()) {
            for (const auto& known : state->known_contents) {
                if (sha1_hex(known.substr(0, 1024)) == body.at("pre_hash")) {
                    return error_reply(400, "PreHashMatched", "Pre hash matched.");
                }
            }
        }
        if (body.at("content_hash").is_string()) {
            for (const auto& known : state->known_contents) {
                if (sha1_hex(known) != body.at("content_hash") || known.size() != body.at("size")) continue;
                // The proof depends on the access token of this very request, so a client that
                // refreshes its token has to compute it again. The authorized check has already
                // made sure of the seven-character prefix.
                const std::string token = request.header("Authorization").value_or("").substr(7);
                const bool proved = body.at("proof_code").is_string() &&
                                    body.at("proof_code") == expected_proof(token, known) &&
                                    body.at("proof_version") == "v1";
                state->proofs.push_back(proved);
                // A wrong or absent proof is not an error: the loop ends and the request goes on
                // as an ordinary upload with part links.
                if (!proved) break;
                // The new item takes the bytes already known, so no part is sent; the null
                // upload_id tells the client there is nothing to complete.
                Item item{body.at("drive_id"), fmt::format("f{}", state->next_id++), body.at("parent_file_id"),
                          body.at("name"), false, known, std::nullopt};
                state->items.push_back(item);
                return FakeResponse::json(200, {{"drive_id", item.drive_id}, {"parent_file_id", item.parent_file_id},
                                                {"file_id", item.file_id}, {"rapid_upload", true},
                                                {"upload_id", nullptr}, {"file_name", item.name}});
            }
        }
        State::Upload upload{body.at("drive_id"), body.at("parent_file_id"), fmt::format("f{}", state->next_id++),
                             body.at("name"), body.at("size"), 0, {}};
        // A null part list counts as no parts. Such an upload can only be completed with a
        // declared size of 0, as nothing gets joined.
        const json numbers = body.at("part_info_list").is_array() ? body.at("part_info_list") : json::array();
        upload.parts = static_cast<std::uint32_t>(numbers.size());
        // The size works as a counter because uploads are never erased, not even after complete.
        const std::string upload_id = fmt::format("up-{}", state->uploads.size() + 1);
        state->uploads[upload_id] = upload;
        return FakeResponse::json(200, {{"drive_id", upload.drive_id}, {"parent_file_id", upload.parent_file_id},
                                        {"file_id", upload.file_id}, {"rapid_upload", false},
                                        {"upload_id", upload_id}, {"part_info_list", part_urls(upload_id, numbers)}});
    });
    server_.on("POST", "/adrive/v1.0/openFile/listUploadedParts", [this, state, scripted, authorized](const FakeRequest& request) {
        std::lock_guard lock(state->mutex);
        if (auto reply = scripted(*state, "/adrive/v1.0/openFile/listUploadedParts")) return *reply;
        if (!authorized(*state, request)) return error_reply(401, "AccessTokenInvalid", "AccessToken is invalid.");
        const json body = request.json();
        auto found = state->uploads.find(body.at("upload_id"));
        if (found == state->uploads.end()) return error_reply(404, "NotFound.UploadId", "no such upload");
        std::uint32_t after = 0;
        // The marker is the last part number already seen, and the reply continues with the higher
        // ones. Without it, 0 lets through all parts from 1 on.
        if (body.contains("part_number_marker")) after = std::stoul(body.at("part_number_marker").get<std::string>());
        json parts = json::array();
        std::string next;
        for (const auto& [n, bytes] : found->second.stored) {
            if (n <= after) continue;
            // Checked only when another part is waiting, so next stays empty on the last page.
            // With a page of 2 and parts 1, 2 and 3, the first reply has 1 and 2 with marker "2",
            // the second has 3 and an empty marker.
            if (parts.size() == uploaded_parts_page) {
                next = std::to_string(parts.back().at("part_number").get<std::uint32_t>());
                break;
            }
            json part = {{"part_number", n}, {"etag", "e"}};
            // With the switch on, the size is left out, so a client cannot compare it with its
            // local part.
            if (!list_parts_without_size) part["part_size"] = bytes.size();
            parts.push_back(part);
        }
        return FakeResponse::json(200, {{"file_id", found->second.file_id}, {"upload_id", body.at("upload_id")},
                                        {"next_part_number_marker", next}, {"uploaded_parts", parts}});
    });
    // Hands out new links for parts of a running upload, for instance after the first ones have
    // expired. What is already stored stays as it is.
    server_.on("POST", "/adrive/v1.0/openFile/getUploadUrl", [state, scripted, authorized, part_urls](const FakeRequest& request) {
        std::lock_guard lock(state->mutex);
        if (auto reply = scripted(*state, "/adrive/v1.0/openFile/getUploadUrl")) return *reply;
        if (!authorized(*state, request)) return error_reply(401, "AccessTokenInvalid", "AccessToken is invalid.");
        const json body = request.json();
        return FakeResponse::json(200, {{"part_info_list", part_urls(body.at("upload_id"), body.at("part_info_list"))}});
    });
    server_.on("PUT", "/upload/{upload_id}/{part}", [state, scripted](const FakeRequest& request) {
        std::lock_guard lock(state->mutex);
        // A script for one part number goes before the one for all parts, so a test can make only
        // part 2 fail with "/upload/2". The key holds no upload id and so applies to whichever
        // upload sends that part next.
        if (auto reply = scripted(*state, "/upload/" + request.param("part"))) return *reply;
        if (auto reply = scripted(*state, "/upload")) return *reply;
        auto found = state->uploads.find(request.param("upload_id"));
        if (found == state->uploads.end()) return xml_error(404, "NoSuchUpload");
        const auto expires = request.query_value("x-oss-expires");
        // A link without the expiry parameter is refused in the same way as an expired one. No
        // bearer token is asked for here.
        if (!expires || std::stoll(*expires) < static_cast<std::int64_t>(unix_now())) {
            return xml_error(403, "AccessDenied");
        }
        const std::uint32_t n = std::stoul(request.param("part"));
        // A part number can be stored once per upload. A repeated PUT gets 409 and the first bytes
        // stay, so a client that resends after a lost reply has to take this as already done.
        if (found->second.stored.contains(n)) return xml_error(409, "PartAlreadyExist");
        found->second.stored[n] = request.body;
        return FakeResponse::empty(200).with_header("ETag", "\"e\"");
    });
    server_.on("POST", "/adrive/v1.0/openFile/complete", [this, state, scripted, authorized](const FakeRequest& request) {
        std::lock_guard lock(state->mutex);
        if (auto reply = scripted(*state, "/adrive/v1.0/openFile/complete")) return *reply;
        if (!authorized(*state, request)) return error_reply(401, "AccessTokenInvalid", "AccessToken is invalid.");
        const json body = request.json();
        auto found = state->uploads.find(body.at("upload_id"));
        if (found == state->uploads.end()) return error_reply(404, "NotFound.UploadId", "no such upload");
        std::string content;
        // Joins the parts by number, not by order of arrival, and a gap in 1 to parts is refused.
        // With three announced parts, 1 and 3 alone give the missing-part error.
        for (std::uint32_t n = 1; n <= found->second.parts; ++n) {
            auto part = found->second.stored.find(n);
            if (part == found->second.stored.end()) return error_reply(400, "InvalidParameter.Part", "part missing");
            content += part->second;
        }
        // Compares with the size declared at create, which catches parts that are all there but
        // cut short.
        if (content.size() != found->second.size) return error_reply(400, "InvalidParameter.Size", "size mismatch");
        // Uses the file id reserved at create, so the id the client already holds is the one that
        // appears in the tree.
        Item item{found->second.drive_id, found->second.file_id, found->second.parent_file_id, found->second.name,
                  false, content, std::nullopt};
        state->items.push_back(item);
        // From now on a create request with the same hash and size can be answered as a rapid
        // upload.
        state->known_contents.push_back(content);
        json reply = {{"drive_id", item.drive_id}, {"file_id", item.file_id}, {"name", item.name}, {"type", "file"},
                      {"created_at", "2024-05-01T08:30:15.123Z"}, {"updated_at", "2024-05-01T08:30:15.123Z"},
                      {"size", content.size()}, {"content_hash", sha1_hex(content)}, {"parent_file_id", item.parent_file_id}};
        return FakeResponse::json(200, reply);
    });
}

}  // namespace cloudapi::testing
