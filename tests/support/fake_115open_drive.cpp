/*
 * Plays a cloud drive's HTTP interface over a tree of nodes kept in memory. API calls pass through
 * route(), which takes the lock and checks the access token before a handler reads or changes
 * nodes_; downloads and finished object uploads come in through servers of their own under the
 * same lock. An upload goes from upload_init() over upload_resume() to completed(), tied together
 * by pick code and object key. Tests fill and inspect the tree through the public methods, which
 * lock for themselves.
 */
#include "support/fake_115open_drive.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <sstream>

#include <openssl/evp.h>

namespace cloudapi::testing {

namespace {

using nlohmann::json;

// How long a download address and an object-store token stay good.
constexpr std::int64_t kAddressSeconds = 7200;
constexpr std::int64_t kTokenSeconds = 3600;
// Codes for refused(), which answers with HTTP status 200 all the same. kNotFound also serves for
// bad input, such as an empty name or content that does not match its hash.
constexpr std::int32_t kNotFound = 20018;
constexpr std::int32_t kNameTaken = 20004;
constexpr std::int32_t kTokenInvalid = 40140125;

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives the UTC time `seconds` from now, cut to whole seconds: at 10:15:30 an argument of 3600
// gives a text ending in T11:15:30Z.
std::string rfc3339_in(std::int64_t seconds) {
    const auto at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                    std::chrono::seconds(seconds);
    // The date comes from the whole days and the time of day from what is left, so a sum that runs
    // past midnight moves to the next date.
    const auto day = std::chrono::floor<std::chrono::days>(at);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{at - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()));
    return text;
}

std::string upper(std::string text) {
    // std::toupper is undefined for negative values, which a plain char can hold, hence the cast
    // to unsigned char first.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Cuts a stored name at the first "**", so "a.txt**7" shows as "a.txt". Without that mark find()
// gives npos and the whole name stays.
std::string shown_name(const std::string& stored) { return stored.substr(0, stored.find("**")); }

// Reads a comma-separated list: "12,15" gives 12 and 15. One part that is empty or not all digits,
// as in "12,,15", empties the whole result, which the handlers take as a bad request.
std::vector<std::uint64_t> ids_of(const std::string& list) {
    std::vector<std::uint64_t> ids;
    std::stringstream parts(list);
    for (std::string part; std::getline(parts, part, ',');) {
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos) return {};
        ids.push_back(std::stoull(part));
    }
    return ids;
}

// Accepts exactly one id: "7" gives 7, while a missing value, an empty text or "7,8" gives
// nothing. The id 0 is valid and stands for the root.
std::optional<std::uint64_t> id_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const auto ids = ids_of(*text);
    if (ids.size() != 1) return std::nullopt;
    return ids.front();
}

FakeResponse ok(const json& data) { return FakeResponse::json(200, Fake115OpenPlatform::envelope(data)); }

FakeResponse refused(std::int32_t code, const std::string& message) {
    return FakeResponse::json(200, Fake115OpenPlatform::refusal(code, message));
}

}  // namespace

std::string sha1_upper(const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // SHA-1 yields 20 bytes, so the text has 40 digits.
    EVP_Digest(data.data(), data.size(), out, &n, EVP_sha1(), nullptr);
    static const char* kHex = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < n; ++i) {
        // The high half of the byte comes first: 0xA9 becomes "A9".
        text += kHex[out[i] >> 4];
        text += kHex[out[i] & 15];
    }
    return text;
}

Fake115OpenDrive::Fake115OpenDrive() {
    route("GET", "/open/user/info", [](Fake115OpenDrive&, const FakeRequest&) {
        return ok(Fake115OpenPlatform::user_info(kUserId));
    });
    // A pointer to a member function fits Handler because route() passes the drive itself as the
    // first argument.
    route("GET", "/open/ufile/files", &Fake115OpenDrive::files);
    route("POST", "/open/folder/add", &Fake115OpenDrive::add_folder_route);
    route("POST", "/open/ufile/update", &Fake115OpenDrive::update);
    route("POST", "/open/ufile/move", &Fake115OpenDrive::move);
    route("POST", "/open/ufile/copy", &Fake115OpenDrive::copy);
    route("POST", "/open/ufile/delete", &Fake115OpenDrive::remove);
    route("POST", "/open/ufile/downurl", &Fake115OpenDrive::download_address);
    route("POST", "/open/upload/init", &Fake115OpenDrive::upload_init);
    route("POST", "/open/upload/resume", &Fake115OpenDrive::upload_resume);
    route("GET", "/open/upload/get_token", &Fake115OpenDrive::upload_token);
    // Registered on the content server without route(), so no access token is asked for here;
    // download() goes by the address's expiry time and the client's User-Agent instead.
    content_.on("GET", "/download/{pc}", [this](const FakeRequest& request) {
        std::lock_guard lock(mutex_);
        return download(request);
    });
    // The lock is taken here since completed() changes nodes_, pending_ and objects_ and does not
    // lock for itself.
    oss_.on_completion([this](const std::string& key, const std::string& object) {
        std::lock_guard lock(mutex_);
        return completed(key, object);
    });
}

// Wraps each API handler, which therefore runs with mutex_ held and must not call the public
// methods that lock it again.
void Fake115OpenDrive::route(const char* method, const char* path, Handler handler) {
    platform_.api().on(method, path, [this, handler](const FakeRequest& request) {
        std::lock_guard lock(mutex_);
        // A request without the header is refused as well, since a missing value never equals the
        // expected text.
        if (request.header("Authorization") != "Bearer " + std::string(kAccessToken)) {
            return refused(kTokenInvalid, "access_token invalid");
        }
        return handler(*this, request);
    });
}

// The login carries the access token that route() compares with, so the account's API calls are
// let through.
std::shared_ptr<storages::api115_open::Cloud115OpenAPI> Fake115OpenDrive::account() const {
    storages::api115_open::Cloud115OpenLogin login{kAccessToken, "refresh-1", storages::current_unix_seconds() + 3600};
    return storages::api115_open::Cloud115OpenAPI::create(std::to_string(kUserId), std::move(login), false);
}

// Expects the caller to hold mutex_, and checks neither the parent nor whether the name is in use.
// The pick code is derived from the id, so node 12 gets "pc12".
std::uint64_t Fake115OpenDrive::add_node(std::uint64_t parent, const std::string& name, bool dir,
                                         const std::string& content) {
    Node node;
    node.id = next_id_++;
    node.parent = parent;
    node.name = name;
    node.dir = dir;
    node.content = content;
    node.pick_code = "pc" + std::to_string(node.id);
    nodes_[node.id] = node;
    return node.id;
}

std::uint64_t Fake115OpenDrive::add_folder(std::uint64_t parent, const std::string& name) {
    std::lock_guard lock(mutex_);
    return add_node(parent, name, true, "");
}

std::uint64_t Fake115OpenDrive::add_file(std::uint64_t parent, const std::string& name, const std::string& content) {
    std::lock_guard lock(mutex_);
    return add_node(parent, name, false, content);
}

// Returns copies, so the caller can go on using them after the lock is released and the tree has
// changed.
std::vector<Fake115OpenDrive::Node> Fake115OpenDrive::children(std::uint64_t parent) const {
    std::lock_guard lock(mutex_);
    std::vector<Node> out;
    for (const auto& [id, node] : nodes_) {
        if (node.parent == parent) out.push_back(node);
    }
    return out;
}

// Compares shown names, so a node stored as "a.txt**7" is found as "a.txt". Of several matches the
// first in the order of nodes_ is taken. The lock is left to children().
std::optional<Fake115OpenDrive::Node> Fake115OpenDrive::child_named(std::uint64_t parent,
                                                                    const std::string& name) const {
    for (const auto& node : children(parent)) {
        if (shown_name(node.name) == name) return node;
    }
    return std::nullopt;
}

// Walks down from the root: "docs/a.txt" looks for "docs" below 0, then for "a.txt" below the
// folder found. An empty path has no parts and gives nothing. Each level locks separately, so the
// walk is no single snapshot of the tree.
std::optional<Fake115OpenDrive::Node> Fake115OpenDrive::at_path(const std::string& path) const {
    std::optional<Node> node;
    std::uint64_t parent = 0;
    std::stringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');) {
        node = child_named(parent, part);
        if (!node) return std::nullopt;
        parent = node->id;
    }
    return node;
}

int Fake115OpenDrive::ranged_downloads() const {
    std::lock_guard lock(mutex_);
    return ranged_downloads_;
}

json Fake115OpenDrive::item(const Node& node) const {
    json item = Fake115OpenPlatform::item(std::to_string(node.id), node.name, node.dir,
                                          static_cast<double>(node.content.size()));
    item["pid"] = std::to_string(node.parent);
    item["pc"] = node.pick_code;
    // Folders have no content, so only files carry a hash.
    if (!node.dir) item["sha1"] = sha1_upper(node.content);
    return item;
}

bool Fake115OpenDrive::is_folder(std::uint64_t id) const {
    // The root has no node of its own, so a lookup in nodes_ would miss it.
    if (id == 0) return true;
    const auto found = nodes_.find(id);
    return found != nodes_.end() && found->second.dir;
}

FakeResponse Fake115OpenDrive::files(const FakeRequest& request) {
    const auto cid = id_of(request.query_value("cid"));
    if (!cid || !is_folder(*cid)) return refused(kNotFound, "folder not found");
    const auto offset = std::stoull(request.query_value("offset").value_or("0"));
    const auto limit = std::stoull(request.query_value("limit").value_or("20"));
    json data = json::array();
    std::uint64_t count = 0;
    for (const auto& [id, node] : nodes_) {
        if (node.parent != *cid) continue;
        // The count goes on past the page, so the answer tells the folder's full size: offset 2
        // and limit 2 on five children send the third and fourth with a count of 5.
        if (count >= offset && count < offset + limit) data.push_back(item(node));
        ++count;
    }
    return FakeResponse::json(
        200, {{"data", data}, {"count", count}, {"cid", *cid}, {"offset", offset}, {"limit", limit}, {"state", true},
              {"code", 0}, {"message", ""}});
}

FakeResponse Fake115OpenDrive::add_folder_route(const FakeRequest& request) {
    const auto pid = id_of(request.form_value("pid"));
    const std::string name = request.form_value("file_name").value_or("");
    if (!pid || !is_folder(*pid)) return refused(kNotFound, "folder not found");
    if (name.empty()) return refused(kNotFound, "no name");
    for (const auto& [id, node] : nodes_) {
        // Only a folder with the same stored name is in the way; a file of that name is not.
        if (node.parent == *pid && node.dir && node.name == name) return refused(kNameTaken, "name taken");
    }
    const auto id = add_node(*pid, name, true, "");
    return ok({{"file_id", std::to_string(id)}, {"file_name", name}});
}

FakeResponse Fake115OpenDrive::update(const FakeRequest& request) {
    const auto id = id_of(request.form_value("file_id"));
    const auto name = request.form_value("file_name");
    // The check for the id comes before nodes_[*id], which would otherwise create an empty node
    // for an unknown id.
    if (!id || !nodes_.contains(*id) || !name || name->empty()) return refused(kNotFound, "file not found");
    nodes_[*id].name = *name;
    return ok({{"file_name", *name}});
}

FakeResponse Fake115OpenDrive::move(const FakeRequest& request) {
    const auto to = id_of(request.form_value("to_cid"));
    const auto ids = ids_of(request.form_value("file_ids").value_or(""));
    if (!to || !is_folder(*to) || ids.empty()) return refused(kNotFound, "file not found");
    // All ids are checked before the first one moves, so a request with one unknown id changes
    // nothing.
    for (const auto id : ids) {
        if (!nodes_.contains(id)) return refused(kNotFound, "file not found");
    }
    for (const auto id : ids) nodes_[id].parent = *to;
    return ok(json::array());
}

std::uint64_t Fake115OpenDrive::copy_tree(std::uint64_t id, std::uint64_t to) {
    // A copy of the node, not a reference, so it holds whatever add_node() does to nodes_.
    const Node node = nodes_.at(id);
    const auto copied = add_node(to, node.name, node.dir, node.content);
    std::vector<std::uint64_t> kids;
    for (const auto& [kid, child] : nodes_) {
        if (child.parent == id) kids.push_back(kid);
    }
    // The children were gathered first because each call adds to nodes_, which must not happen
    // while the loop above runs over it. Every copied node gets a new id and pick code.
    for (const auto kid : kids) copy_tree(kid, copied);
    return copied;
}

FakeResponse Fake115OpenDrive::copy(const FakeRequest& request) {
    const auto to = id_of(request.form_value("pid"));
    const auto ids = ids_of(request.form_value("file_id").value_or(""));
    if (!to || !is_folder(*to) || ids.empty()) return refused(kNotFound, "file not found");
    for (const auto id : ids) {
        if (!nodes_.contains(id)) return refused(kNotFound, "file not found");
    }
    for (const auto id : ids) copy_tree(id, *to);
    return ok(json::array());
}

void Fake115OpenDrive::remove_tree(std::uint64_t id) {
    std::vector<std::uint64_t> kids;
    for (const auto& [kid, child] : nodes_) {
        if (child.parent == id) kids.push_back(kid);
    }
    // Children go before their folder, and outside the loop above, because the recursion erases
    // from nodes_.
    for (const auto kid : kids) remove_tree(kid);
    nodes_.erase(id);
}

FakeResponse Fake115OpenDrive::remove(const FakeRequest& request) {
    const auto ids = ids_of(request.form_value("file_ids").value_or(""));
    if (ids.empty()) return refused(kNotFound, "file not found");
    for (const auto id : ids) {
        if (!nodes_.contains(id)) return refused(kNotFound, "file not found");
    }
    // An id listed twice, or lying below another listed folder, may be gone by its turn;
    // remove_tree() then finds no children and erases nothing.
    for (const auto id : ids) remove_tree(id);
    return ok(json::array());
}

FakeResponse Fake115OpenDrive::download_address(const FakeRequest& request) {
    const std::string pick_code = request.form_value("pick_code").value_or("");
    for (const auto& [id, node] : nodes_) {
        if (node.dir || node.pick_code != pick_code) continue;
        // Binds the address to the asking client. Asking again for the same file replaces the
        // agent, so an address given to a client with another User-Agent stops working.
        agents_[pick_code] = request.header("User-Agent").value_or("");
        const std::string url =
            content_.url("/download/" + pick_code + "?t=" + std::to_string(unix_now() + kAddressSeconds));
        json record = {{"file_name", node.name},
                       {"file_size", node.content.size()},
                       {"pick_code", pick_code},
                       {"sha1", sha1_upper(node.content)},
                       {"url", {{"url", url}}}};
        // The record is keyed by the file's id as text, not placed directly under "data".
        return FakeResponse::json(200, {{"state", true}, {"code", 0}, {"message", ""},
                                        {"data", {{std::to_string(id), record}}}});
    }
    return refused(50003, "file not found");
}

FakeResponse Fake115OpenDrive::download(const FakeRequest& request) {
    const std::string pick_code = request.param("pc");
    const auto until = request.query_value("t");
    // The digits are checked before std::stoll reads them. An address is still good in the very
    // second it names and is refused from the next one on.
    if (!until || until->find_first_not_of("0123456789") != std::string::npos || until->empty() ||
        std::stoll(*until) < unix_now()) {
        return FakeResponse::text(403, "expired");
    }
    const auto agent = agents_.find(pick_code);
    if (agent == agents_.end() || request.header("User-Agent") != agent->second) {
        return FakeResponse::text(403, "address of another client");
    }
    for (const auto& [id, node] : nodes_) {
        if (node.dir || node.pick_code != pick_code) continue;
        // Requests refused above are not counted, nor are downloads of the whole file.
        if (request.header("Range")) ++ranged_downloads_;
        return FakeResponse::file(node.content);
    }
    return FakeResponse::text(404, "gone");
}

FakeResponse Fake115OpenDrive::upload_init(const FakeRequest& request) {
    const std::string target = request.form_value("target").value_or("");
    const std::string name = request.form_value("file_name").value_or("");
    const std::string sha1 = upper(request.form_value("fileid").value_or(""));
    // Behind the four characters "U_1_" stands the folder id: "U_1_42" files into folder 42 and
    // "U_1_0" into the root. Anything else leaves no parent and is refused.
    const auto parent = target.starts_with("U_1_") ? id_of(target.substr(4)) : std::nullopt;
    if (!parent || !is_folder(*parent) || name.empty() || sha1.empty()) return refused(kNotFound, "bad target");
    // Content the platform holds already is filed at once.
    for (const auto& [id, node] : nodes_) {
        // Looks through the files of the whole tree, not just the target folder, and the name
        // plays no part. A match is filed under the new name with status 2 and no upload follows;
        // otherwise the answer is status 1 and the upload waits in pending_.
        if (node.dir || sha1_upper(node.content) != sha1) continue;
        const auto copied = add_node(*parent, name, false, node.content);
        return ok({{"status", 2}, {"pick_code", nodes_[copied].pick_code}, {"file_id", std::to_string(copied)}});
    }
    // Takes its number from the same counter as the nodes, so no two uploads share a pick code.
    const std::string pick_code = "up" + std::to_string(next_id_++);
    pending_[pick_code] = Pending{*parent, name, sha1};
    return ok({{"status", 1}, {"pick_code", pick_code}, {"target", target}});
}

FakeResponse Fake115OpenDrive::upload_resume(const FakeRequest& request) {
    const std::string pick_code = request.form_value("pick_code").value_or("");
    const auto pending = pending_.find(pick_code);
    // The hash is hex text; the announcement sends it in upper case, the
    // resume as the uploader computed it.
    if (pending == pending_.end() || upper(request.form_value("fileid").value_or("")) != pending->second.sha1) {
        return refused(kNotFound, "no such upload");
    }
    // The key depends on the pick code alone, so resuming the same upload again names the same
    // object.
    const std::string object = "obj-" + pick_code;
    objects_[object] = pick_code;
    return ok({{"pick_code", pick_code},
               {"target", request.form_value("target").value_or("")},
               {"version", "1"},
               {"bucket", "bkt"},
               {"object", object},
               {"callback", {{"callback", "cb-" + pick_code}, {"callback_var", "cv-" + pick_code}}}});
}

FakeResponse Fake115OpenDrive::upload_token(const FakeRequest&) {
    // The token is said to expire 3600 seconds from now; the endpoint is that of the object store
    // whose completions reach completed().
    return ok({{"endpoint", oss_.endpoint()},
               {"AccessKeySecret", FakeOss::kSecret},
               {"SecurityToken", "st"},
               {"Expiration", rfc3339_in(kTokenSeconds)},
               {"AccessKeyId", "oss-key"}});
}

// Finds the upload in two steps, from the object key to the pick code and from there to the
// announced parent, name and hash. A key that upload_resume() never handed out gives the callback
// error.
FakeResponse Fake115OpenDrive::completed(const std::string& key, const std::string& object) {
    const auto known = objects_.find(key);
    const auto pending = known == objects_.end() ? pending_.end() : pending_.find(known->second);
    if (pending == pending_.end()) return FakeResponse::text(400, "<Error>CallbackFailed</Error>", "application/xml");
    // A mismatch returns before anything is erased, so the upload stays pending and can be resumed
    // and sent again.
    if (sha1_upper(object) != pending->second.sha1) return refused(kNotFound, "content differs from its hash");
    const auto id = add_node(pending->second.parent, pending->second.name, false, object);
    // The answer is built before the erase below, which would leave `pending` dangling. The pick
    // code in it is the new file's own, not the one the upload ran under.
    json data = {{"file_id", std::to_string(id)},
                 {"file_name", pending->second.name},
                 {"sha1", pending->second.sha1},
                 {"pick_code", nodes_[id].pick_code}};
    pending_.erase(pending);
    objects_.erase(known);
    return FakeResponse::json(200, {{"state", true}, {"code", 0}, {"message", ""}, {"data", data}});
}

}  // namespace cloudapi::testing
