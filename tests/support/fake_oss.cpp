/*
 * Plays the multipart upload of an object store in memory. One route takes each request, checks
 * the signature first, and then opens an upload, stores a part, lists parts or joins the parts
 * into an object. The handler runs on the server's thread and the accessors on the caller's, so
 * both work on one shared state under its mutex. A failure switch acts on requests handled after
 * it is set.
 */
#include "support/fake_oss.hpp"

#include <algorithm>
#include <array>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pugixml.hpp>

namespace cloudapi::testing {

namespace {

std::string base64(const unsigned char* data, std::size_t size) {
    // EVP_EncodeBlock writes four characters per started group of three bytes, then a NUL, hence
    // the extra 1. A 16-byte MD5 needs 4 * 6 + 1 = 25 bytes here, and the resize to the returned
    // 24 drops the NUL.
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, static_cast<int>(size));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// Gives base64 for Content-MD5 and upper-case hex for ETags and x-oss-hash-sha1. The comparisons
// are exact, so lower-case hex from a client does not match.
std::string digest(const EVP_MD* md, const std::string& data, bool hex) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    if (!hex) return base64(out, n);
    static const char* kHex = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < n; ++i) {
        text += kHex[out[i] >> 4];
        text += kHex[out[i] & 15];
    }
    return text;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The signature this store expects, from the request as it arrived.
bool signature_ok(const FakeRequest& request) {
    const std::string host = request.header("Host").value_or("");
    // "b.localhost:8080" gives "b"; a host without a dot is taken whole.
    const std::string bucket = host.substr(0, host.find('.'));
    // The signed text holds the decoded key, not the encoded path.
    std::string key = fake_percent_decode(request.path.substr(1), false);
    std::vector<std::pair<std::string, std::string>> oss;
    for (const auto& [name, value] : request.headers) {
        if (lower(name).starts_with("x-oss-")) oss.emplace_back(lower(name), value);
    }
    // Names are signed in lower case and sorted; the stable sort keeps repeated names in the order
    // they came.
    std::stable_sort(oss.begin(), oss.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto question = request.target.find('?');
    std::string query = question == std::string::npos ? "" : request.target.substr(question + 1);
    std::vector<std::string> pieces;
    // With no '&' left, start moves one past the end and the loop stops. An empty query gives one
    // empty piece, which the name test drops.
    for (std::size_t start = 0; start <= query.size();) {
        auto amp = query.find('&', start);
        if (amp == std::string::npos) amp = query.size();
        std::string piece = query.substr(start, amp - start);
        const std::string name = piece.substr(0, piece.find('='));
        // Only these parameters are signed. Others, such as part-number-marker, must stay out of
        // the client's signature too.
        if (name == "uploads" || name == "sequential" || name == "uploadId" || name == "partNumber") {
            pieces.push_back(piece);
        }
        start = amp + 1;
    }
    std::sort(pieces.begin(), pieces.end());
    std::string text = request.method + "\n" + request.header("Content-MD5").value_or("") + "\n" +
                       request.header("Content-Type").value_or("") + "\n" + request.header("Date").value_or("") + "\n";
    for (const auto& [name, value] : oss) text += name + ":" + value + "\n";
    text += "/" + bucket + "/" + key;
    // For a part upload the text ends like "/b/a.bin?partNumber=2&uploadId=upload-1".
    for (std::size_t i = 0; i < pieces.size(); ++i) text += (i == 0 ? "?" : "&") + pieces[i];
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // 10 is the length of kSecret, so the two must change together.
    HMAC(EVP_sha1(), FakeOss::kSecret, 10, reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &n);
    return request.header("Authorization") == "OSS oss-key:" + base64(mac, n);
}

FakeResponse xml(const std::string& body) { return FakeResponse::text(200, body, "application/xml"); }

}  // namespace

FakeOss::FakeOss() {
    auto state = state_;
    server_.on("*", "/*", [state](const FakeRequest& request) {
        std::lock_guard lock(state->mutex);
        if (!signature_ok(request)) {
            ++state->bad_signatures;
            return FakeResponse::text(403, "<Error><Code>SignatureDoesNotMatch</Code></Error>", "application/xml");
        }
        const std::string key = fake_percent_decode(request.path.substr(1), false);
        const auto upload_id = request.query_value("uploadId");
        // The '?' ties uploads to the start of the query; "?uploadId=..." does not match, as an
        // 'I' follows "upload" there.
        if (request.method == "POST" && request.target.find("?uploads") != std::string::npos) {
            const std::string id = "upload-" + std::to_string(++state->next_upload);
            state->uploads[id];
            return xml("<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>" + key + "</Key><UploadId>" + id +
                       "</UploadId></InitiateMultipartUploadResult>");
        }
        if (!upload_id || !state->uploads.contains(*upload_id)) {
            return FakeResponse::text(404,
                                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>NoSuchUpload</Code>"
                                      "<Message>The specified upload does not exist. The upload ID may be invalid, or "
                                      "the upload may have been aborted or completed.</Message><RequestId>r</RequestId>"
                                      "</Error>",
                                      "application/xml");
        }
        auto& parts = state->uploads[*upload_id];
        if (request.method == "PUT") {
            const auto number = std::stoull(request.query_value("partNumber").value_or("0"));
            // Tested before the countdown below, so a part refused for its number uses up none of
            // failing_parts. With failing_from 3, parts 1 and 2 can be stored while 3 and up
            // answer 500.
            if (state->failing_from != 0 && number >= state->failing_from) {
                return FakeResponse::text(500, "<Error>busy</Error>");
            }
            if (state->failing_parts > 0) {
                --state->failing_parts;
                return FakeResponse::text(500, "<Error>busy</Error>");
            }
            // Checked before storing, so a refused body never replaces a good part. A missing
            // Content-MD5 is refused as well.
            if (request.header("Content-MD5") != digest(EVP_md5(), request.body, false)) {
                return FakeResponse::text(400, "<Error><Code>InvalidDigest</Code></Error>");
            }
            parts[number] = request.body;
            return FakeResponse::empty(200).with_header("ETag", "\"" + digest(EVP_md5(), request.body, true) + "\"");
        }
        if (request.method == "GET") {
            const auto marker = std::stoull(request.query_value("part-number-marker").value_or("0"));
            std::string body = "<ListPartsResult><Bucket>b</Bucket><Key>k</Key><UploadId>" + *upload_id + "</UploadId>";
            std::uint64_t last = marker;
            int listed = 0;
            bool more = false;
            // The map runs in rising number order and the marker itself is excluded. With parts 1
            // to 5, marker 0 lists 1 and 2, marker 2 lists 3 and 4, and marker 4 lists 5 with
            // IsTruncated false. Only a third part sets `more`, so a full last page is not
            // truncated.
            for (const auto& [number, content] : parts) {
                if (number <= marker) continue;
                if (listed == 2) {
                    more = true;
                    break;
                }
                body += "<Part><PartNumber>" + std::to_string(number) + "</PartNumber><ETag>\"" +
                        digest(EVP_md5(), content, true) + "\"</ETag></Part>";
                last = number;
                ++listed;
            }
            body += "<NextPartNumberMarker>" + std::to_string(last) + "</NextPartNumberMarker><MaxParts>2</MaxParts>"
                    "<IsTruncated>" + (more ? "true" : "false") + "</IsTruncated></ListPartsResult>";
            return xml(body);
        }
        // A request that is neither PUT nor GET is handled as the completion. Failing here changes
        // nothing, so the upload can still be completed later.
        if (state->failing_completion) return FakeResponse::text(500, "<Error>callback failed</Error>");
        pugi::xml_document document;
        if (!document.load_string(request.body.c_str())) return FakeResponse::text(400, "<Error>MalformedXML</Error>");
        std::string object;
        std::size_t part_count = 0;
        // The object is joined in the order of the body's Part elements, not by number; stored
        // parts it does not name are left out.
        for (auto part : document.child("CompleteMultipartUpload").children("Part")) {
            ++part_count;
            const auto number = std::stoull(part.child_value("PartNumber"));
            // The contains test must come first, as operator[] would add an empty part for an
            // unknown number.
            if (!parts.contains(number) || "\"" + digest(EVP_md5(), parts[number], true) + "\"" != part.child_value("ETag")) {
                return FakeResponse::text(400, "<Error><Code>InvalidPart</Code></Error>");
            }
            object += parts[number];
        }
        const std::string sha1 = digest(EVP_sha1(), object, true);
        if (request.header("x-oss-hash-sha1") != sha1) return FakeResponse::text(400, "<Error>BadHash</Error>");
        // Recorded before the callback runs, so an error reply from it still leaves the object and
        // the part count in place.
        state->objects[key] = object;
        state->completed_parts.push_back(part_count);
        // The mutex is still held: a callback must not call objects() or another locking method of
        // this store, since std::mutex cannot be locked twice by one thread.
        if (state->callback) return state->callback(key, object);
        nlohmann::json answer = {{"state", true}, {"code", 0}, {"message", ""},
                                 {"data", {{"file_id", "new-" + key}, {"file_name", "stored.bin"}, {"sha1", sha1},
                                           {"pick_code", "pc-new"}}}};
        return FakeResponse::json(200, answer);
    });
}

std::string FakeOss::endpoint() const { return "http://localhost:" + std::to_string(server_.port()); }

std::map<std::string, std::string> FakeOss::objects() const {
    std::lock_guard lock(state_->mutex);
    return state_->objects;
}

std::map<std::uint64_t, std::string> FakeOss::parts(const std::string& upload_id) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->uploads.find(upload_id);
    // Looking up with find adds no entry, so asking for an unknown id does not open an upload.
    return found == state_->uploads.end() ? std::map<std::uint64_t, std::string>{} : found->second;
}

std::vector<std::size_t> FakeOss::completed_parts() const {
    std::lock_guard lock(state_->mutex);
    return state_->completed_parts;
}

int FakeOss::bad_signatures() const {
    std::lock_guard lock(state_->mutex);
    return state_->bad_signatures;
}

void FakeOss::fail_part_uploads(int times) {
    std::lock_guard lock(state_->mutex);
    state_->failing_parts = times;
}

void FakeOss::fail_from_part(std::uint64_t number) {
    std::lock_guard lock(state_->mutex);
    state_->failing_from = number;
}

void FakeOss::fail_completion(bool fail) {
    std::lock_guard lock(state_->mutex);
    state_->failing_completion = fail;
}

void FakeOss::on_completion(Callback callback) {
    std::lock_guard lock(state_->mutex);
    // An empty callback brings the default reply back.
    state_->callback = std::move(callback);
}

void FakeOss::expire_uploads() {
    std::lock_guard lock(state_->mutex);
    // Objects and part counts stay, and next_upload runs on, so a new upload never gets an expired
    // id.
    state_->uploads.clear();
}

}  // namespace cloudapi::testing
