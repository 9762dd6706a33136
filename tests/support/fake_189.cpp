/*
 * Serves a storage service's signed API, its login pages and its slice uploads from one local
 * server, with nodes kept in a list that personal and family spaces share. Signed routes go
 * through one wrapper, which takes the mutex, lets check verify the headers and decipher the
 * parameters, runs the handler, counts the answer and then settles batch tasks that are due.
 * Login, session, download and slice routes stand outside that wrapper and need no signature. An
 * upload runs from init through the address request, which announces the slice's MD5, to the PUT
 * and the commit, which adds a node.
 */
#include "support/fake_189.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace cloudapi::testing {

namespace {

// Gives two digits per byte: 8 bytes make the 16 characters of a session key after its prefix, and
// 16 make a 32-character secret, enough for the 16 that decipher_189_params needs.
std::string random_hex(std::size_t bytes) {
    static std::mt19937_64 engine{std::random_device{}()};
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02X}", static_cast<unsigned>(engine() & 0xff));
    return out;
}

std::string hex_of(const unsigned char* data, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) out += fmt::format("{:02X}", data[i]);
    return out;
}

// HMAC-SHA1 gives 20 bytes, so the text has 40 upper-case digits. check compares it with the
// Signature header as it stands, so a lower-case signature is refused.
std::string hmac_hex(const std::string& message, const std::string& key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), digest, &length);
    return hex_of(digest, length);
}

// Returns the 16 digest bytes themselves, not hex, because a slice is announced by the Base64 of
// the raw digest while whole files are identified by hex.
std::string md5_raw(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

std::string md5_upper(const std::string& data) {
    const std::string raw = md5_raw(data);
    return hex_of(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string base64(const std::string& raw) {
    // EVP_EncodeBlock writes a closing NUL after the text, hence the extra byte. For a 16-byte
    // digest the buffer is 4 * 6 + 1 = 25 and n is 24, so the resize cuts the NUL off.
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Goes over the input once, so the ampersand of an entity it has just written is not escaped
// again.
std::string xml_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

FakeResponse xml(std::string body) { return FakeResponse::text(200, std::move(body), "application/xml;charset=UTF-8"); }

FakeResponse refusal(std::string code, std::string msg) {
    return FakeResponse::json(400, {{"code", std::move(code)}, {"msg", std::move(msg)}});
}

std::string value_of(const std::map<std::string, std::string>& map, const std::string& key) {
    auto found = map.find(key);
    return found == map.end() ? "" : found->second;
}

// The space may be named in the query, the form or the deciphered params, tried in that order;
// none of them means the personal space.
std::optional<std::string> family_of(const FakeRequest& request, const std::map<std::string, std::string>& params) {
    if (auto id = request.query_value("familyId")) return id;
    if (auto id = request.form_value("familyId")) return id;
    if (params.contains("familyId")) return params.at("familyId");
    return std::nullopt;
}

constexpr const char* kTime = "2024-05-01 08:00:00";

}  // namespace

// Undoes the client's parameter form: hex, then AES-128 in ECB mode with the first 16 characters
// of the secret as the key, then name=value pairs joined by &. Text that does not decrypt, or an
// item without =, gives none.
std::optional<std::map<std::string, std::string>> decipher_189_params(const std::string& hex,
                                                                    const std::string& secret) {
    // An AES block of 16 bytes is 32 hex digits, so another length cannot be cipher text; padding
    // makes even an empty text one block long, so an empty input is refused as well.
    if (secret.size() < 16 || hex.size() % 32 != 0 || hex.empty()) return std::nullopt;
    std::string raw;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const auto byte = hex.substr(i, 2);
        if (byte.find_first_not_of("0123456789ABCDEF") != std::string::npos) return std::nullopt;
        raw.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string plain(raw.size() + 16, '\0');
    int n = 0;
    int tail = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(secret.data()),
                           nullptr) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) != 1) {
        return std::nullopt;
    }
    // Update holds back the last block until Final has checked and removed the padding. For the 7
    // characters a=1&b=2 in one block, n is 0 and tail is 7.
    plain.resize(static_cast<std::size_t>(n + tail));
    std::map<std::string, std::string> params;
    std::string_view rest = plain;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        // The cut is at the first =, so a Base64 value ending in == stays whole. Values are not
        // percent-decoded, and of two equal names the first is kept.
        params.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return params;
}

Fake189::Fake189() {
    new_sessions();
    login_page_ = full_login_page();
    // Until script_scan replaces it, each poll gets this one state, whose redirect is the address
    // that the session route accepts.
    scan_states_ = {{0, server_.url("/redirect-ok")}};
    install_routes();
}

storages::api189::Cloud189Hosts Fake189::hosts() const {
    const std::string base = server_.base_url();
    return storages::api189::Cloud189Hosts{base, base, base, base, base};
}

storages::Cloud189LoginInfo Fake189::login_info() const {
    std::lock_guard lock(mutex_);
    return storages::Cloud189LoginInfo{"user@189.cn", std::nullopt,  personal_.key, personal_.secret,
                                  family_.key,   family_.secret, access_token_, "refresh-token-1"};
}

std::shared_ptr<storages::api189::Cloud189API> Fake189::account(bool with_family) const {
    auto login = login_info();
    if (!with_family) {
        login.family_session_key.reset();
        login.famili_session_secret.reset();
    }
    return std::make_shared<storages::api189::Cloud189API>(login.user_name, login, hosts());
}

std::string Fake189::full_login_page() {
    return "<html><script>\nvar paramId = \"PARAM-1\";\nvar reqId = \"REQ-1\";\n"
           "var returnUrl = 'https://return.example/x';\n"
           "<input type='hidden' name='captchaToken' value='CAPTCHA-1'>\n"
           "<input type=\"hidden\" name=\"j_rsaKey\" value=\"RSA-1\">\nvar lt = \"LT-1\";\n</script></html>";
}

void Fake189::set_login_page(std::string page) {
    std::lock_guard lock(mutex_);
    login_page_ = std::move(page);
}

// Starts again at the first state. The list must not be empty, since the poll handler goes on
// repeating the last entry.
void Fake189::script_scan(std::vector<std::pair<int, std::optional<std::string>>> states) {
    std::lock_guard lock(mutex_);
    scan_states_ = std::move(states);
    scan_index_ = 0;
}

// Takes no lock: it is called by the constructor and by the renewal route, which holds the mutex.
// Replaced keys do not go into expired_, so a client that goes on using them is told of an unknown
// session and counted as a bad request.
void Fake189::new_sessions() {
    personal_ = Session{"PS-" + random_hex(8), random_hex(16)};
    family_ = Session{"FS-" + random_hex(8), random_hex(16)};
}

// Keeps the old pairs, so check can answer their keys with InvalidSessionKey and leave
// bad_requests_ alone. The new pairs reach a client through the session route, which makes yet
// another set on renewal.
void Fake189::expire_sessions() {
    std::lock_guard lock(mutex_);
    expired_.push_back(personal_);
    expired_.push_back(family_);
    personal_ = Session{"PS-" + random_hex(8), random_hex(16)};
    family_ = Session{"FS-" + random_hex(8), random_hex(16)};
}

int Fake189::renewals() const {
    std::lock_guard lock(mutex_);
    return renewals_;
}

int Fake189::bad_requests() const {
    std::lock_guard lock(mutex_);
    return bad_requests_;
}

std::vector<Fake189::Signed> Fake189::signed_requests() const {
    std::lock_guard lock(mutex_);
    return signed_;
}

std::vector<Fake189::Signed> Fake189::signed_requests(const std::string& path) const {
    std::vector<Signed> out;
    for (auto& call : signed_requests()) {
        if (call.path == path) out.push_back(call);
    }
    return out;
}

void Fake189::finish_batch_tasks_late(bool late) {
    std::lock_guard lock(mutex_);
    late_batch_tasks_ = late;
}

// Runs the due tasks in the order they were queued and stops at the first that is not due, so a
// later task cannot overtake an earlier one. The callers hold the mutex. No timer stands behind
// it: a passed deadline takes effect at the next signed answer or the next node() or children()
// call.
void Fake189::settle_late_tasks() const {
    const auto now = std::chrono::steady_clock::now();
    while (!late_tasks_.empty() &&
           (late_tasks_.front().after_answers <= answered_ || late_tasks_.front().at_the_latest <= now)) {
        auto task = std::move(late_tasks_.front().run);
        late_tasks_.erase(late_tasks_.begin());
        task();
    }
}

std::vector<std::vector<std::pair<std::string, std::string>>> Fake189::batch_tasks() const {
    std::lock_guard lock(mutex_);
    return batches_;
}

std::vector<std::pair<std::string, std::uint64_t>> Fake189::slice_puts() const {
    std::lock_guard lock(mutex_);
    return puts_;
}

std::vector<std::uint64_t> Fake189::held_slices(const std::string& upload_id) const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint64_t> out;
    if (auto found = uploads_.find(upload_id); found != uploads_.end()) {
        for (const auto& [part, data] : found->second.slices) out.push_back(part);
    }
    return out;
}

// The count is kept by part number alone, so it holds for that part of whichever upload comes
// next, and a new call replaces what was left of the old one.
void Fake189::refuse_slice(std::uint64_t part, int times) {
    std::lock_guard lock(mutex_);
    refused_slices_[part] = times;
}

// An upload announced with this MD5 is reported as already existing and can be committed without a
// slice.
void Fake189::hold_content(const std::string& content) {
    std::lock_guard lock(mutex_);
    held_contents_[md5_upper(content)] = content;
}

std::string Fake189::add(std::string parent, std::string name, bool dir, std::optional<std::string> family,
                         std::string content, std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    Node node{id ? *id : std::to_string(next_id_++), std::move(name), dir, std::move(parent), std::move(family),
              std::move(content)};
    nodes_.push_back(node);
    return node.id;
}

std::optional<Fake189::Node> Fake189::node(const std::string& id) const {
    std::lock_guard lock(mutex_);
    // A test may look without sending another request, so a late task whose time has passed has to
    // be run here.
    settle_late_tasks();
    for (const auto& n : nodes_) {
        if (n.id == id) return n;
    }
    return std::nullopt;
}

std::vector<Fake189::Node> Fake189::children(const std::string& parent, const std::optional<std::string>& family) const {
    std::lock_guard lock(mutex_);
    settle_late_tasks();
    std::vector<Node> out;
    for (const auto& n : nodes_) {
        if (n.parent == parent && n.family == family) out.push_back(n);
    }
    return out;
}

std::optional<Fake189::Node> Fake189::child_named(const std::string& parent, const std::optional<std::string>& family,
                                                  const std::string& name) const {
    for (auto& n : children(parent, family)) {
        if (n.name == name) return n;
    }
    return std::nullopt;
}

// Returns a refusal, or none when the request may go on, with out then holding the path, the
// session kind and the deciphered params. The caller holds the mutex. The steps build on each
// other: the session found from the key gives the secret for the signature, and the same secret
// deciphers params.
std::optional<FakeResponse> Fake189::check(const FakeRequest& request, Signed& out) {
    const auto key = request.header("SessionKey");
    const auto signature = request.header("Signature");
    const auto date = request.header("Date");
    if (!key || !signature || !date) {
        ++bad_requests_;
        return refusal("MissingSignature", "unsigned request");
    }
    const Session* session = nullptr;
    if (*key == personal_.key) session = &personal_;
    if (*key == family_.key) session = &family_;
    if (!session) {
        // This is the one refusal in check that leaves bad_requests_ unchanged, so a test can
        // expire sessions and still expect zero bad requests.
        for (const auto& old : expired_) {
            if (old.key == *key) {
                return FakeResponse::json(400, {{"errorCode", "InvalidSessionKey"}, {"errorMsg", "session expired"}});
            }
        }
        ++bad_requests_;
        return refusal("InvalidSession", "unknown session");
    }
    // Of the query just params is covered, in its enciphered form and when present; a plain field
    // such as pageNum is not part of the signed text.
    std::string signed_text = "SessionKey=" + *key + "&Operate=" + request.method + "&RequestURI=" + request.path +
                              "&Date=" + *date;
    const auto params = request.query_value("params");
    if (params) signed_text += "&params=" + *params;
    // The Date must have 16 characters. Text, secret and digits have to match exactly, and so does
    // the client's own User-Agent, which is not covered by the signature.
    if (date->size() != 16 || hmac_hex(signed_text, session->secret) != *signature ||
        request.header("User-Agent") != std::string(storages::api189::kCloud189UserAgent)) {
        ++bad_requests_;
        return refusal("InvalidSignature", "signature mismatch");
    }
    out.path = request.path;
    out.family_session = session == &family_;
    out.request = request;
    if (params) {
        auto plain = decipher_189_params(*params, session->secret);
        if (!plain) {
            ++bad_requests_;
            return refusal("InvalidParams", "params do not decipher");
        }
        out.params = std::move(*plain);
    }
    // Family endpoints take the family session, the others the personal
    // one (a search inside a family space is signed with the family one).
    const bool family_path = request.path.starts_with("/family/");
    // A personal session on /family/file/listFiles.action is refused here, for example. Search
    // works with either session, a batch task is compared with its familyId in its own handler,
    // and download addresses have their own rule below.
    if (family_path != out.family_session && request.path != "/searchFiles.action" &&
        request.path != "/batch/createBatchTask.action" &&
        request.path.find("getFileDownloadUrl") == std::string::npos) {
        ++bad_requests_;
        return refusal("WrongSession", "wrong session for " + request.path);
    }
    if (request.path.find("getFileDownloadUrl") != std::string::npos && out.family_session) {
        ++bad_requests_;
        return refusal("WrongSession", "download links take the personal session");
    }
    signed_.push_back(out);
    return std::nullopt;
}

// The nested extra element holds a second id, so a reader must take the id that is a direct child
// of folder.
std::string Fake189::folder_xml(const Node& node) const {
    return fmt::format("<folder><id>{}</id><name>{}</name><createDate>{}</createDate><lastOpTime>{}</lastOpTime>"
                       "<extra><id>ignored</id></extra></folder>",
                       node.id, xml_escape(node.name), kTime, kTime);
}

std::string Fake189::file_xml(const Node& node) const {
    return fmt::format("<file><id>{}</id><name>{}</name><size>{}</size><md5>{}</md5><createDate>{}</createDate>"
                       "<lastOpTime>{}</lastOpTime></file>",
                       node.id, xml_escape(node.name), node.content.size(), md5_upper(node.content), kTime, kTime);
}

FakeResponse Fake189::listing(const Signed& call, bool search) {
    const auto& request = call.request;
    std::optional<std::string> family;
    if (search) {
        // A search takes its space from the session instead of a familyId field; 42 is the id that
        // getFamilyList returns.
        if (call.family_session) family = "42";
    } else if (request.path.starts_with("/family/")) {
        family = request.query_value("familyId");
    }
    const std::string folder = request.query_value("folderId").value_or("?");
    const std::uint64_t page = std::stoull(request.query_value("pageNum").value_or("1"));
    const std::uint64_t size = std::stoull(request.query_value("pageSize").value_or("130"));
    std::vector<Node> found;
    if (search) {
        const std::string name = request.query_value("filename").value_or("");
        // Walks down from the start folder with a stack instead of recursion, so matches from all
        // depths come back in one list. Folders are entered whether or not their own name matches.
        std::vector<std::string> folders{folder};
        while (!folders.empty()) {
            const std::string at = folders.back();
            folders.pop_back();
            for (const auto& n : nodes_) {
                if (n.parent != at || n.family != family) continue;
                if (n.name.find(name) != std::string::npos) found.push_back(n);
                if (n.dir) folders.push_back(n.id);
            }
        }
    } else {
        for (const auto& n : nodes_) {
            if (n.parent == folder && n.family == family) found.push_back(n);
        }
    }
    std::string folders_xml;
    std::string files_xml;
    // Pages count from 1: with a size of 130, page 2 covers indexes 130 to 259. The cut is made
    // over folders and files together, and they are split into their two groups afterwards, so a
    // page may hold just one kind.
    for (std::uint64_t i = (page - 1) * size; i < std::min<std::uint64_t>(found.size(), page * size); ++i) {
        (found[i].dir ? folders_xml : files_xml) += found[i].dir ? folder_xml(found[i]) : file_xml(found[i]);
    }
    const std::string list =
        fmt::format("<count>{}</count>{}{}", found.size(), folders_xml, files_xml);
    if (search) return xml("<searchFileList>" + list + "</searchFileList>");
    return xml("<listFiles><lastRev>7</lastRev><fileList>" + list + "</fileList></listFiles>");
}

void Fake189::install_routes() {
    // Handlers given to this wrapper run with the mutex held, so they must use nodes_ directly and
    // not node() or children(), which lock it again.
    auto signed_route = [this](const char* method, const char* path, auto handler) {
        server_.on(method, path, [this, handler](const FakeRequest& request) {
            std::lock_guard lock(mutex_);
            Signed call;
            // A refused request is neither counted in answered_ nor allowed to settle tasks, so it
            // does not bring a late task closer.
            if (auto refused = check(request, call)) return *refused;
            FakeResponse reply = handler(call);
            ++answered_;
            // Settled after the handler, so this reply still shows the tree as it was before the
            // tasks that now fall due.
            settle_late_tasks();
            return reply;
        });
    };

    server_.on("GET", "/getSessionForPC.action", [this](const FakeRequest& request) {
        std::lock_guard lock(mutex_);
        // The route has two uses. With a redirectURL it finishes a login and hands out the current
        // sessions as JSON; without one it is a renewal by access token, which makes new sessions
        // and answers XML.
        if (request.query_value("redirectURL")) {
            if (request.query_value("redirectURL") != server_.url("/redirect-ok") ||
                request.query_value("channelId") != "web_127.0.0.1") {
                return refusal("BadRedirect", "unknown redirect");
            }
            return FakeResponse::json(200, {{"res_code", 0},
                                            {"res_message", "ok"},
                                            {"accessToken", access_token_},
                                            {"loginName", "user@189.cn"},
                                            {"refreshToken", "refresh-token-1"},
                                            {"sessionKey", personal_.key},
                                            {"sessionSecret", personal_.secret},
                                            {"familySessionKey", family_.key},
                                            {"familySessionSecret", family_.secret}});
        }
        if (request.query_value("accessToken") != access_token_ || request.query_value("appId") != "6179382961" ||
            request.query_value("clientType") != "TELEPC" || request.query_value("channelId") != "web_127.0.0.1") {
            return FakeResponse::text(400, "<error><code>InvalidAccessToken</code></error>");
        }
        ++renewals_;
        new_sessions();
        return xml(fmt::format("<userSession><loginName>user@189.cn</loginName><sessionKey>{}</sessionKey>"
                               "<sessionSecret>{}</sessionSecret><keepAlive>1800</keepAlive>"
                               "<familySessionKey>{}</familySessionKey><familySessionSecret>{}</familySessionSecret>"
                               "</userSession>",
                               personal_.key, personal_.secret, family_.key, family_.secret));
    });

    signed_route("GET", "/getUserInfo.action", [](const Signed&) {
        return xml("<userInfo><loginName>user@189.cn</loginName><capacity>1000</capacity>"
                   "<available>250</available><maxFilesize>99</maxFilesize><other>x</other></userInfo>");
    });
    signed_route("GET", "/listFiles.action", [this](const Signed& call) { return listing(call, false); });
    signed_route("GET", "/family/file/listFiles.action", [this](const Signed& call) { return listing(call, false); });
    signed_route("GET", "/searchFiles.action", [this](const Signed& call) { return listing(call, true); });
    signed_route("GET", "/family/manage/getFamilyList.action", [](const Signed&) {
        return xml("<familyListResponse><familyInfo><count>1</count><type>1</type><userRole>1</userRole>"
                   "<createTime>2024-05-01 08:00:00</createTime><familyId>42</familyId>"
                   "<remarkName>Home</remarkName><useFlag>1</useFlag></familyInfo></familyListResponse>");
    });

    auto download_url = [this](const Signed& call) {
        const std::string id = call.request.query_value("fileId").value_or("");
        // The address has an & in its query, which must be escaped to stand in XML.
        return xml("<fileDownloadUrl>" + xml_escape(server_.url("/download/" + id + "?Expires=4102444800&x=1")) +
                   "</fileDownloadUrl>");
    };
    signed_route("GET", "/getFileDownloadUrl.action", download_url);
    signed_route("GET", "/family/file/getFileDownloadUrl.action", download_url);
    server_.on("GET", "/download/{id}", [this](const FakeRequest& request) {
        std::lock_guard lock(mutex_);
        for (const auto& n : nodes_) {
            if (n.id == request.param("id")) return FakeResponse::file(n.content);
        }
        return FakeResponse::empty(404);
    });

    auto create_folder = [this](const Signed& call) {
        const auto& r = call.request;
        const auto family = r.query_value("familyId");
        const std::string parent = family ? r.query_value("parentId").value_or("?") : r.query_value("parentFolderId").value_or("?");
        Node node{std::to_string(next_id_++), r.query_value("folderName").value_or(""), true, parent, family, ""};
        nodes_.push_back(node);
        return xml(fmt::format("<folder><id>{}</id><parentId>{}</parentId><name>{}</name>"
                               "<createDate>{}</createDate><lastOpTime>{}</lastOpTime></folder>",
                               node.id, parent, xml_escape(node.name), kTime, kTime));
    };
    signed_route("POST", "/createFolder.action", create_folder);
    signed_route("POST", "/family/file/createFolder.action", create_folder);

    auto rename = [this](const Signed& call) {
        const auto& r = call.request;
        // One handler serves four routes, so it takes the folder fields when they are there and
        // the file fields otherwise.
        const auto id = r.form_value("folderId") ? r.form_value("folderId") : r.form_value("fileId");
        const auto name = r.form_value("destFolderName") ? r.form_value("destFolderName") : r.form_value("destFileName");
        for (auto& n : nodes_) {
            if (id && n.id == *id) {
                // The node itself is left out, so renaming it to its present name succeeds; the
                // same name in another folder or space is no conflict.
                const bool taken = std::any_of(nodes_.begin(), nodes_.end(), [&](const Node& other) {
                    return other.id != n.id && other.parent == n.parent && other.family == n.family &&
                           other.name == name.value_or("");
                });
                if (taken) return refusal("FileAlreadyExists", "the file name already exists");
                n.name = name.value_or("");
                return xml("<ok/>");
            }
        }
        return refusal("FileNotFound", "no such file");
    };
    for (const char* path : {"/renameFolder.action", "/renameFile.action", "/family/file/renameFolder.action",
                             "/family/file/renameFile.action"}) {
        signed_route("POST", path, rename);
    }
    signed_route("POST", "/deleteFile.action", [this](const Signed& call) {
        const auto id = call.request.form_value("fileId").value_or("");
        // Touches the personal space alone, and an unknown id still gets the ok reply. What a
        // deleted folder held stays in nodes_ with its parent id.
        std::erase_if(nodes_, [&](const Node& n) { return n.id == id && !n.family; });
        return xml("<ok/>");
    });

    signed_route("POST", "/batch/createBatchTask.action", [this](const Signed& call) {
        const auto& r = call.request;
        const auto family = r.form_value("familyId");
        // check lets both sessions through for this path, so the match between the session and
        // familyId is tested here, before the batch is recorded.
        if (family.has_value() != call.family_session) return refusal("WrongSession", "batch space");
        batches_.push_back(r.form());
        const std::string type = r.form_value("type").value_or("");
        const auto target = r.form_value("targetFolderId");
        const auto infos = nlohmann::json::parse(r.form_value("taskInfos").value_or("[]"));
        // Captures copies, because a late run happens after this request is gone. Entries that are
        // unknown or lie in the other space are skipped, and no reply reports them.
        auto run = [this, type, target, family, infos] {
            for (const auto& info : infos) {
                const std::string id = info.at("fileId");
                auto found = std::find_if(nodes_.begin(), nodes_.end(), [&](const Node& n) { return n.id == id; });
                if (found == nodes_.end() || found->family != family) continue;
                if (type == "DELETE") {
                    nodes_.erase(found);
                } else if (type == "MOVE") {
                    found->parent = target.value_or("?");
                } else if (type == "COPY") {
                    // Copied before the change, so the source keeps its id and parent. Only this
                    // node is doubled, not what lies in it.
                    Node copy = *found;
                    copy.id = std::to_string(next_id_++);
                    copy.parent = target.value_or("?");
                    nodes_.push_back(copy);
                }
            }
        };
        // Say 5 answers were given before this one: the task waits for 7. This reply makes it 6
        // and leaves the task waiting; the next signed request is handled on the old tree, raises
        // the count to 7 and then runs it.
        if (late_batch_tasks_) {
            // Done once the request after this one has been answered, or
            // two seconds on when none comes.
            late_tasks_.push_back({answered_ + 2, std::chrono::steady_clock::now() + std::chrono::seconds(2),
                                   std::move(run)});
        } else {
            run();
        }
        return FakeResponse::json(200, {{"res_code", 0}, {"taskId", "task-" + std::to_string(batches_.size())}});
    });

    for (const std::string space : {"/person", "/family"}) {
        signed_route("GET", (space + "/initMultiUpload").c_str(), [this](const Signed& call) {
            const auto& p = call.params;
            Upload upload{value_of(p, "parentFolderId"), family_of(call.request, p), value_of(p, "fileName"),
                          std::stoull(value_of(p, "fileSize")), std::stoull(value_of(p, "sliceSize")),
                          value_of(p, "fileMd5"), {}};
            const std::string id = "up-" + std::to_string(uploads_.size() + 1);
            const bool exists = held_contents_.contains(upload.md5);
            uploads_[id] = std::move(upload);
            return FakeResponse::json(200, {{"code", "SUCCESS"},
                                            {"data",
                                             {{"uploadType", 1},
                                              {"uploadHost", "ignored.example"},
                                              {"uploadFileId", id},
                                              {"fileDataExists", exists ? 1 : 0}}}});
        });
        signed_route("GET", (space + "/getUploadedPartsInfo").c_str(), [this](const Signed& call) {
            const std::string id = value_of(call.params, "uploadFileId");
            std::string list;
            for (const auto& [part, data] : uploads_[id].slices) list += (list.empty() ? "" : ",") + std::to_string(part);
            return FakeResponse::json(200, {{"code", "SUCCESS"}, {"data", {{"uploadFileId", id}, {"uploadedPartList", list}}}});
        });
        signed_route("GET", (space + "/getMultiUploadUrls").c_str(), [this](const Signed& call) {
            const std::string id = value_of(call.params, "uploadFileId");
            const std::string info = value_of(call.params, "partInfo");
            // For a partInfo of 2- followed by the Base64 MD5, part becomes 2 and md5 the rest.
            // Standard Base64 has no dash, so the first one is the separator.
            const auto dash = info.find('-');
            const std::string part = info.substr(0, dash);
            const std::string md5 = dash == std::string::npos ? "" : info.substr(dash + 1);
            // Kept for the PUT, which accepts a body just for a part and MD5 announced here; a new
            // request for the same part replaces the MD5.
            slice_md5s_[{id, std::stoull(part)}] = md5;
            nlohmann::json urls;
            // The header text carries a piece with two = signs, an empty one and one without =.
            // The PUT handler refuses a slice that arrives with a bad or lone header, so a client
            // must leave malformed pieces out.
            urls["partNumber_" + part] = {{"requestURL", server_.url("/slice/" + id + "/" + part)},
                                          {"requestHeader", "Content-Type=application/octet-stream&x-part=" + part +
                                                                "&bad=a=b&&lone"}};
            return FakeResponse::json(200, {{"code", "SUCCESS"}, {"uploadUrls", urls}});
        });
        signed_route("GET", (space + "/commitMultiUploadFile").c_str(), [this, space](const Signed& call) {
            const std::string id = value_of(call.params, "uploadFileId");
            auto& upload = uploads_[id];
            std::string content;
            if (held_contents_.contains(upload.md5)) {
                content = held_contents_[upload.md5];
            } else {
                for (const auto& [part, data] : upload.slices) content += data;
            }
            // A missing slice is found here: the joined text then has the wrong size and MD5. The
            // upload is kept, so the client can send the slice and commit again.
            if (md5_upper(content) != upload.md5 || content.size() != upload.size) {
                return refusal("InvalidUpload", "content does not match");
            }
            if ((space == "/family") != upload.family.has_value()) return refusal("WrongSpace", "upload space");
            Node node{std::to_string(next_id_++), upload.name, false, upload.parent, upload.family, content};
            // The service stores the name as announced, escapes undone.
            for (auto at = node.name.find("%2B"); at != std::string::npos; at = node.name.find("%2B")) node.name.replace(at, 3, "+");
            nodes_.push_back(node);
            return FakeResponse::json(200, {{"code", "SUCCESS"},
                                            {"file",
                                             {{"userFileId", node.id},
                                              {"fileName", node.name},
                                              {"fileSize", content.size()},
                                              {"fileMd5", upload.md5},
                                              {"createDate", kTime},
                                              {"rev", 1},
                                              {"userId", 7}}}});
        });
    }
    // Slices carry no session. What lets them in is the earlier announcement: the body must have
    // the MD5 named for this upload and part, and the headers from requestHeader must come along.
    server_.on("PUT", "/slice/{upload}/{part}", [this](const FakeRequest& request) {
        std::lock_guard lock(mutex_);
        const auto part = std::stoull(request.param("part"));
        const auto announced = slice_md5s_.find({request.param("upload"), part});
        if (announced == slice_md5s_.end() || announced->second != base64(md5_raw(request.body)) ||
            request.header("Content-Type") != "application/octet-stream" ||
            request.header("x-part") != request.param("part") || request.header("bad") || request.header("lone")) {
            return FakeResponse::text(403, "slice refused");
        }
        // Reached by slices that pass the checks above, so a malformed PUT does not use up a
        // planned refusal.
        if (refused_slices_[part] > 0) {
            --refused_slices_[part];
            return FakeResponse::text(403, "denied");
        }
        puts_.emplace_back(request.param("upload"), part);
        uploads_[request.param("upload")].slices[part] = request.body;
        return FakeResponse::empty(200);
    });

    server_.on("GET", "/unifyLoginForPC.action", [this](const FakeRequest&) {
        std::lock_guard lock(mutex_);
        return FakeResponse::text(200, login_page_, "text/html; charset=utf-8");
    });
    server_.on("POST", "/api/logbox/oauth2/getUUID.do", [](const FakeRequest& request) {
        if (request.form_value("appId") != "6179382961") return FakeResponse::text(400, "no app");
        return FakeResponse::json(200, {{"result", 0}, {"msg", "ok"}, {"uuid", "UUID-1"}, {"encryuuid", "ENC-1"}});
    });
    server_.on("POST", "/api/logbox/oauth2/qrcodeLoginState.do", [this](const FakeRequest&) {
        std::lock_guard lock(mutex_);
        // The index is held at the last entry: with two states, successive polls read entries 0,
        // 1, 1 and so on.
        const auto& [status, redirect] = scan_states_[std::min(scan_index_, scan_states_.size() - 1)];
        ++scan_index_;
        nlohmann::json body{{"status", status}};
        if (redirect) body["redirectUrl"] = *redirect;
        return FakeResponse::json(200, body);
    });
}

}  // namespace cloudapi::testing
