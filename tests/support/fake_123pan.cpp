/*
 * Answers HTTP requests as a file service would, from an in-memory map of nodes. The constructor
 * sends all methods and paths to handle, which takes the mutex once and holds it through the whole
 * request; token renewal, downloads and slice PUTs are served first, without a bearer token, and
 * the rest needs one. An upload goes from create, which opens a session or copies known content,
 * through presigned PUTs that fill the session's slices, to a completion that joins them into a
 * node. Tests steer replies through the script and setter methods.
 */
#include "support/fake_123pan.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace cloudapi::testing {

namespace {

using nlohmann::json;

constexpr std::uint64_t kPageLimit = 300;

// Gives 0 for anything but a non-negative whole JSON number, so a string "12", -1 or null counts
// as id 0, which is also the parent the list endpoint falls back to.
std::uint64_t number_of(const json& value) {
    return value.is_number_unsigned() ? value.get<std::uint64_t>() : 0;
}

}  // namespace

// Two digits per byte make 32 characters for MD5's 16 bytes; the lower case matters, since create
// and completion compare this text with the client's etag as it stands.
std::string fake_md5_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

Fake123pan::Fake123pan() {
    // The token that tokens() hands out; without it here the first call of a new client would be
    // refused with 401.
    access_tokens_.insert("access-1");
    server_.on("*", "*", [this](const FakeRequest& request) { return handle(request); });
}

storages::api123::Cloud123Endpoints Fake123pan::endpoints() const {
    return storages::api123::Cloud123Endpoints{server_.base_url(), server_.url("/relay")};
}

// Returns the starting pair however often the relay has renewed since, so after a renewal the
// refresh token in it no longer works. The two strings have to match the token put in by the
// constructor and the initial refresh_token_.
storages::Cloud123LoginInfo Fake123pan::tokens() const {
    return storages::Cloud123LoginInfo{"access-1", "refresh-1", static_cast<std::uint64_t>(std::time(nullptr)) + 3600};
}

std::uint64_t Fake123pan::add_folder(std::uint64_t parent, const std::string& name) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    nodes_[id] = Node{id, parent, name, true, {}, false};
    return id;
}

std::uint64_t Fake123pan::add_file(std::uint64_t parent, const std::string& name, const std::string& content) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    nodes_[id] = Node{id, parent, name, false, content, false};
    return id;
}

std::optional<Fake123pan::Node> Fake123pan::node(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    const auto found = nodes_.find(id);
    if (found == nodes_.end()) return std::nullopt;
    return found->second;
}

std::vector<Fake123pan::Node> Fake123pan::children(std::uint64_t parent) const {
    std::lock_guard lock(mutex_);
    std::vector<Node> out;
    for (const auto& [id, node] : nodes_) {
        if (node.parent == parent && !node.trashed) out.push_back(node);
    }
    std::sort(out.begin(), out.end(), [](const Node& a, const Node& b) { return a.name < b.name; });
    return out;
}

// Takes no lock of its own: children() locks the mutex, which is not recursive, and returns copies
// to search.
std::optional<Fake123pan::Node> Fake123pan::find(std::uint64_t parent, const std::string& name) const {
    for (auto& node : children(parent)) {
        if (node.name == name) return node;
    }
    return std::nullopt;
}

// Codes are added behind those still waiting for the path, so two calls with {429} and {500}
// answer 429 first and then 500.
void Fake123pan::script(const std::string& path, std::vector<int> codes) {
    std::lock_guard lock(mutex_);
    auto& queue = scripts_[path];
    queue.insert(queue.end(), codes.begin(), codes.end());
}

void Fake123pan::script_puts(std::vector<unsigned> statuses) {
    std::lock_guard lock(mutex_);
    put_statuses_.insert(put_statuses_.end(), statuses.begin(), statuses.end());
}

void Fake123pan::set_slice_size(std::uint64_t size) {
    std::lock_guard lock(mutex_);
    slice_size_ = size;
}

void Fake123pan::set_async_completion(int polls) {
    std::lock_guard lock(mutex_);
    async_polls_ = polls;
}

void Fake123pan::expire_access_tokens() {
    std::lock_guard lock(mutex_);
    access_tokens_.clear();
}

void Fake123pan::break_relay(unsigned status, std::string body) {
    std::lock_guard lock(mutex_);
    broken_relay_ = std::make_pair(status, std::move(body));
}

std::map<std::string, Fake123pan::Session> Fake123pan::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

std::vector<std::uint64_t> Fake123pan::put_slices() const {
    std::lock_guard lock(mutex_);
    return put_slices_;
}

int Fake123pan::relay_requests() const {
    std::lock_guard lock(mutex_);
    return relay_requests_;
}

FakeResponse Fake123pan::envelope(int code, const std::string& message, const json& data) {
    json body = {{"code", code}, {"message", message}};
    if (!data.is_null()) body["data"] = data;
    return FakeResponse::json(200, body);
}

json Fake123pan::record(const Node& node) const {
    json item = {{"fileID", node.id},
                 {"filename", node.name},
                 {"type", node.is_dir ? 1 : 0},
                 {"etag", node.is_dir ? "" : fake_md5_hex(node.content)},
                 {"size", node.is_dir ? 0 : node.content.size()},
                 {"createAt", "2024-05-01 08:30:00 +0800 CST"},
                 {"updateAt", "2024-05-02 08:30:00 +0800 CST"}};
    if (!node.is_dir) item["downloadUrl"] = server_.url(fmt::format("/download/{}", node.id));
    return item;
}

// Runs with the mutex already held by handle, so it must not lock. Requests are counted before the
// broken reply is chosen, so relay_requests() includes the failed ones.
FakeResponse Fake123pan::relay(const FakeRequest& request) {
    ++relay_requests_;
    if (broken_relay_) return FakeResponse::text(broken_relay_->first, broken_relay_->second);
    const std::string prefix = "/relay/access_token_pan123/refresh_token/";
    const std::string token = fake_percent_decode(request.path.substr(prefix.size()), false);
    if (!request.path.starts_with(prefix) || token != refresh_token_) {
        return FakeResponse::text(401, "unknown refresh token");
    }
    // The serial starts at 1, so the first renewal gives access-2 and refresh-2. The refresh token
    // is replaced and works once, while earlier access tokens stay accepted until
    // expire_access_tokens clears the set.
    ++token_serial_;
    const std::string access = fmt::format("access-{}", token_serial_);
    refresh_token_ = fmt::format("refresh-{}", token_serial_);
    access_tokens_.insert(access);
    return FakeResponse::json(200, {{"token_type", "Bearer"},
                                    {"access_token", access},
                                    {"refresh_token", refresh_token_},
                                    {"expires_in", 3600}});
}

FakeResponse Fake123pan::handle(const FakeRequest& request) {
    std::lock_guard lock(mutex_);
    const std::string& path = request.path;
    if (path.starts_with("/relay/")) return relay(request);
    if (path.starts_with("/download/")) {
        const auto found = nodes_.find(std::stoull(path.substr(10)));
        if (found == nodes_.end()) return FakeResponse::empty(404);
        return FakeResponse::file(found->second.content);
    }
    if (path.starts_with("/presigned/")) {
        // For "/presigned/pre-1/3" the 11 leading characters go, pre becomes "pre-1" and n becomes
        // 3.
        const std::string rest = path.substr(11);
        const std::string pre = rest.substr(0, rest.find('/'));
        const std::uint64_t n = std::stoull(rest.substr(rest.find('/') + 1));
        // Recorded before a scripted status is applied, so put_slices() also lists refused
        // attempts and a retried slice appears twice.
        put_slices_.push_back(n);
        if (!put_statuses_.empty()) {
            const unsigned status = put_statuses_.front();
            put_statuses_.erase(put_statuses_.begin());
            // A scripted 2xx uses up its entry and goes on to store the slice, which lets {200,
            // 500, 200} fail just the second PUT.
            if (status < 200 || status > 299) return FakeResponse::text(status, "refused");
        }
        sessions_[pre].slices[n] = request.body;
        return FakeResponse::empty(200);
    }

    const auto auth = request.header("Authorization");
    // The 7 skipped characters are "Bearer " with its space. This check stands before the scripts,
    // so a request with a stale token gets 401 and leaves the scripted codes for the retry.
    if (!auth || !auth->starts_with("Bearer ") || !access_tokens_.contains(auth->substr(7))) {
        return envelope(401, "token is expired");
    }
    if (auto script = scripts_.find(path); script != scripts_.end() && !script->second.empty()) {
        const int code = script->second.front();
        script->second.erase(script->second.begin());
        return envelope(code, "scripted");
    }
    const json body = request.body.empty() ? json() : request.json();

    if (path == "/api/v1/user/info") {
        return envelope(0, "ok", {{"uid", kUid}, {"nickname", "tester"}, {"spaceUsed", 30},
                                  {"spacePermanent", 100}, {"spaceTemp", 20}});
    }
    if (path == "/upload/v1/file/qps") {
        return envelope(0, "ok", {{"/upload/v1/file/create", {{"duration", 1}, {"cnt", 5}}},
                                  {"/api/v1/file/list", {{"duration", 1}, {"cnt", 10}}}});
    }
    if (path == "/api/v1/file/list") {
        const std::uint64_t parent = std::stoull(request.query_value("parentFileId").value_or("0"));
        const std::uint64_t page = std::stoull(request.query_value("page").value_or("1"));
        const auto search = request.query_value("searchData");
        std::vector<Node> found;
        for (const auto& [id, node] : nodes_) {
            if (node.trashed) continue;
            // A search matches part of a name, case-sensitively, anywhere in the tree and ignores
            // the parent; without one just the direct children are taken.
            if (search ? node.name.find(*search) != std::string::npos : node.parent == parent) found.push_back(node);
        }
        std::sort(found.begin(), found.end(), [](const Node& a, const Node& b) { return a.name < b.name; });
        json list = json::array();
        // Pages count from 1: page 2 covers indexes 300 to 599. The total in the reply is the
        // number of matches on all pages, so a client can tell when to stop.
        for (std::size_t i = (page - 1) * kPageLimit; i < found.size() && i < page * kPageLimit; ++i) {
            list.push_back(record(found[i]));
        }
        return envelope(0, "ok", {{"total", found.size()}, {"fileList", list}});
    }
    if (path == "/api/v1/file/download_info") {
        const std::uint64_t id = std::stoull(request.query_value("fileID").value_or("0"));
        if (!nodes_.contains(id)) return envelope(5066, "file not found");
        return envelope(0, "ok", {{"downloadUrl", server_.url(fmt::format("/download/{}", id))}});
    }
    if (path == "/api/v1/offline/download") return envelope(0, "ok", {{"taskID", 1}});
    if (path == "/upload/v1/file/mkdir") {
        const std::uint64_t parent = number_of(body["parentID"]);
        const std::string name = body["name"];
        // A file of the same name blocks the folder too; a trashed node does not, so the name is
        // free again after trashing.
        for (const auto& [id, node] : nodes_) {
            if (node.parent == parent && node.name == name && !node.trashed) return envelope(1, "folder exists");
        }
        const std::uint64_t id = next_id_++;
        nodes_[id] = Node{id, parent, name, true, {}, false};
        return envelope(0, "ok", {{"dirID", id}});
    }
    if (path == "/api/v1/file/trash" || path == "/api/v1/file/delete") {
        // Only the listed ids change: unknown ones are skipped, and what lies in a folder keeps
        // its node and its parent id.
        for (const auto& value : body["fileIDs"]) {
            const std::uint64_t id = number_of(value);
            if (path.ends_with("trash")) {
                if (nodes_.contains(id)) nodes_[id].trashed = true;
            } else {
                nodes_.erase(id);
            }
        }
        return envelope(0, "ok");
    }
    if (path == "/api/v1/file/name") {
        const std::uint64_t id = number_of(body["fileID"]);
        if (!nodes_.contains(id)) return envelope(5066, "file not found");
        nodes_[id].name = body["fileName"];
        return envelope(0, "ok");
    }
    if (path == "/api/v1/file/move") {
        const std::uint64_t to = number_of(body["toParentFileID"]);
        for (const auto& value : body["fileIDs"]) {
            const std::uint64_t id = number_of(value);
            if (nodes_.contains(id)) nodes_[id].parent = to;
        }
        return envelope(0, "ok");
    }
    if (path == "/upload/v1/file/create") {
        const std::string etag = body["etag"];
        // Rapid upload: when a file has the same MD5, even a trashed one, its content is copied to
        // a new node at once and no session is opened.
        for (const auto& [id, node] : nodes_) {
            if (!node.is_dir && fake_md5_hex(node.content) == etag) {
                const std::uint64_t new_id = next_id_++;
                nodes_[new_id] = Node{new_id, number_of(body["parentFileID"]), body["filename"], false, node.content,
                                      false};
                return envelope(0, "ok", {{"fileID", new_id}, {"preuploadID", ""}, {"reuse", true}, {"sliceSize", 0}});
            }
        }
        const std::string pre = fmt::format("pre-{}", ++session_serial_);
        sessions_[pre] = Session{number_of(body["parentFileID"]), body["filename"], etag, number_of(body["size"]), {}};
        return envelope(0, "ok", {{"fileID", nullptr}, {"preuploadID", pre}, {"reuse", false}, {"sliceSize", slice_size_}});
    }
    // The endpoints below work on a session. An absent preuploadID becomes an empty key, which no
    // session has since the keys start with "pre-", so upload paths answer 20001 while other paths
    // run on to the final 404.
    const std::string pre = body.is_object() && body.contains("preuploadID") ? body["preuploadID"].get<std::string>() : "";
    const auto session = sessions_.find(pre);
    if (path.starts_with("/upload/v1/file/") && session == sessions_.end()) return envelope(20001, "no such session");
    if (path == "/upload/v1/file/list_upload_parts") {
        json parts = json::array();
        for (const auto& [n, bytes] : session->second.slices) parts.push_back({{"partNumber", std::to_string(n)}});
        return envelope(0, "ok", {{"parts", parts}});
    }
    if (path == "/upload/v1/file/get_upload_url") {
        const std::uint64_t n = number_of(body["sliceNo"]);
        return envelope(0, "ok", {{"presignedURL", server_.url(fmt::format("/presigned/{}/{}", pre, n))}});
    }
    if (path == "/upload/v1/file/upload_complete" || path == "/upload/v1/file/upload_async_result") {
        Session& s = session->second;
        std::string content;
        // The map is ordered by slice number, so slices sent as 2, 1 still join as 1, 2. A missing
        // or damaged slice shows up in the size or MD5 check.
        for (const auto& [n, bytes] : s.slices) content += bytes;
        if (content.size() != s.size || fake_md5_hex(content) != s.etag) return envelope(20000, "content mismatch");
        const bool is_result = path.ends_with("async_result");
        // With polls set to 2, completion answers async without counting, the first result request
        // counts 1 < 2 and is not ready, and the second counts 2 and creates the file. The order
        // of the conditions matters: the counter must not move on a completion request.
        if (async_polls_ && (!is_result || ++polls_seen_[pre] < *async_polls_)) {
            if (is_result) return envelope(0, "ok", {{"completed", false}});
            return envelope(0, "ok", {{"async", true}, {"completed", false}});
        }
        const std::uint64_t id = next_id_++;
        nodes_[id] = Node{id, s.parent, s.filename, false, content, false};
        return envelope(0, "ok", {{"fileID", id}, {"async", false}, {"completed", true}});
    }
    return envelope(404, "no such endpoint " + path);
}

}  // namespace cloudapi::testing
