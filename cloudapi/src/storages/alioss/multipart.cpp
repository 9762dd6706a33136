/*
 * Runs a multipart upload against the object store as separate signed requests. The upload id
 * returned by the initiation is passed by the caller into each later call, and the ETags from part
 * uploads or from the listing go into the completion body. Small requests share one signing helper
 * and travel over the client's api_client, while part bytes take the throttled path over
 * data_client. Nothing is kept here between calls, so the caller holds the id and the parts.
 * Replies are parsed strictly: a missing or malformed field fails the call instead of yielding a
 * partial result.
 */
#include "storages/alioss/multipart.hpp"

#include <charconv>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "storages/alioss/no_such_upload.hpp"
#include "http_client/redact.hpp"
#include "kit/logging/logging.hpp"
#include "http_client/throttled_put.hpp"

namespace cloudapi::storages::alioss {

using http_client::HttpClient;
using http_client::HttpHeaders;
using http_client::HttpRequest;
using http_client::HttpResponse;
using http_client::send_throttled_put;
using kit::CoreError;
using kit::ErrorKind;
using kit::FacilityError;
using kit::Result;
using kit::Task;
using kit::UploadFailure;
using kit::fail;

namespace {

constexpr const char* kTarget = "cloudapi::api::alioss";
// 4 << 20 is 4194304 bytes, the limit handed to each read of a reply body in this file.
constexpr std::size_t kReplyLimit = 4 << 20;

// Carries only the status line, for example "HTTP status 403 Forbidden". A caller that wants the
// reply body in the error or the log has to read it separately.
CoreError status_error(const HttpResponse& response) {
    return CoreError(ErrorKind::HttpClientError,
                     FacilityError{0, fmt::format("HTTP status {} {}", response.status(), response.reason())});
}

// The root element of a reply, or InvalidXmlString with an excerpt of the
// text.
Result<pugi::xml_node> root_of(pugi::xml_document& document, const std::string& text) {
    // The returned node is a handle into `document`, which is why the caller supplies the document
    // and must keep it alive while it uses the node. load_buffer works on its own copy, so `text`
    // stays intact for the excerpt.
    if (!document.load_buffer(text.data(), text.size())) {
        return fail(ErrorKind::InvalidXmlString, http_client::reply_excerpt(text));
    }
    auto root = document.document_element();
    if (!root) return fail(ErrorKind::InvalidXmlString, http_client::reply_excerpt(text));
    return root;
}

// Keeps a missing element apart from an empty one: the first gives nullopt, the second an empty
// string. The reply readers rely on this, as they test for presence and not for content.
std::optional<std::string> child_text(const pugi::xml_node& parent, const char* name) {
    auto child = parent.child(name);
    if (!child) return std::nullopt;
    return std::string(child.text().get());
}

// Accepts decimal digits with at most one leading plus, which from_chars would not take itself.
// "+7" gives 7; "", "-1", "7a" and a number beyond 64 bits give nullopt, because the whole text
// has to be consumed without an error.
std::optional<std::uint64_t> unsigned_text(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Unlike unsigned_text this takes a minus sign and no plus. "2147483648" is one past the 32-bit
// maximum and gives nullopt instead of wrapping.
std::optional<std::int32_t> signed_text(std::string_view text) {
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Works in a single pass over the input, so the ampersand of an inserted entity is not escaped
// again. Double quotes pass through, which keeps a quoted ETag as the store sent it.
std::string xml_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// Tab and the range 32 to 126 pass; other control characters, DEL and bytes from 128 up do not. An
// empty value passes.
bool is_visible_ascii(std::string_view value) {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 32 || b > 126)) return false;
    }
    return true;
}

// Signs, addresses and sends one request.
Task<Result<HttpResponse>> send_signed(const OssClient& oss, const std::shared_ptr<HttpClient>& client,
                                       std::string verb, const std::string& object_key, const std::string& query,
                                       HttpHeaders headers, std::string body) {
    // Signing adds headers, so it has to run before `headers` is moved into the request, and it
    // must see the same key and query as the URL. The reference parameters are read inside the
    // coroutine; the callers await it at once, which keeps their strings alive.
    auto signed_ok = sign_oss_request(oss, verb, object_key, query, headers);
    if (!signed_ok) co_return fail(std::move(signed_ok.error()));
    HttpRequest request;
    request.method = std::move(verb);
    request.url = build_oss_url(oss, object_key, query);
    request.headers = std::move(headers);
    // A GET with nothing to send leaves the body unset, while a POST with an empty string still
    // gets an empty body. The test reads request.method because `verb` has been moved from by now.
    if (!body.empty() || request.method != "GET") request.body = std::move(body);
    co_return co_await client->send(std::move(request));
}

}  // namespace

// Parts are written in the order given, with no sorting and no check for duplicates. An empty list
// yields a root element without parts.
std::string build_complete_multipart_upload_xml(const std::vector<OssPart>& parts) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><CompleteMultipartUpload>";
    for (const auto& part : parts) {
        xml += "<Part><PartNumber>" + std::to_string(part.part_number) + "</PartNumber><ETag>" +
               xml_escaped(part.etag) + "</ETag></Part>";
    }
    xml += "</CompleteMultipartUpload>";
    return xml;
}

Result<std::string> read_initiate_multipart_reply(const std::string& text) {
    pugi::xml_document document;
    auto root = root_of(document, text);
    if (!root) return fail(std::move(root.error()));
    auto bucket = child_text(*root, "Bucket");
    auto key = child_text(*root, "Key");
    auto upload_id = child_text(*root, "UploadId");
    // Bucket and Key are required only as proof that the reply has the expected shape; their
    // values are not compared with the request.
    if (!bucket || !key || !upload_id) return fail(ErrorKind::InvalidXmlString, http_client::reply_excerpt(text));
    return std::move(*upload_id);
}

Result<OssPartsPage> read_list_parts_reply(const std::string& text) {
    pugi::xml_document document;
    auto root = root_of(document, text);
    if (!root) return fail(std::move(root.error()));
    auto next_marker = child_text(*root, "NextPartNumberMarker");
    auto truncated = child_text(*root, "IsTruncated");
    // A missing marker and one that is not a 32-bit number both end up as nullopt, so the single
    // `!next` test below covers both. The marker is required on the last page too.
    auto next = next_marker ? signed_text(*next_marker) : std::nullopt;
    // The order of the tests matters: MaxParts is dereferenced only after its presence has been
    // established by the operand before it.
    if (!child_text(*root, "Bucket") || !child_text(*root, "Key") || !child_text(*root, "UploadId") || !next ||
        !child_text(*root, "MaxParts") || !signed_text(*child_text(*root, "MaxParts")) || !truncated ||
        (*truncated != "true" && *truncated != "1" && *truncated != "false" && *truncated != "0")) {
        return fail(ErrorKind::InvalidXmlString, http_client::reply_excerpt(text));
    }
    OssPartsPage page;
    page.truncated = *truncated == "true" || *truncated == "1";
    page.next_marker = *next;
    // Visits only the Part children, in document order. A listing without any is valid and gives
    // an empty page, but one bad part rejects the whole page.
    for (auto part = root->child("Part"); part; part = part.next_sibling("Part")) {
        auto number = child_text(part, "PartNumber");
        auto etag = child_text(part, "ETag");
        auto value = number ? unsigned_text(*number) : std::nullopt;
        if (!value || !etag) return fail(ErrorKind::InvalidXmlString, http_client::reply_excerpt(text));
        page.parts.push_back({*value, std::move(*etag)});
    }
    return page;
}

Task<Result<std::string>> init_oss_multipart_upload(const OssClient& client, std::string object_key,
                                                    HttpHeaders extra_headers, bool sequential) {
    // The signer sorts these pieces, so the sequential form is signed as "?sequential&uploads"
    // while the URL keeps the order written here.
    const std::string query = sequential ? "uploads&sequential" : "uploads";
    std::string no_body;
    auto response = co_await send_signed(client, client.api_client, "POST", object_key, query,
                                         std::move(extra_headers), std::move(no_body));
    if (!response) co_return fail(std::move(response.error()));
    // An error status is reported before the body is read, so its text does not reach the caller.
    if (response->status() >= 400 && response->status() <= 599) co_return fail(status_error(*response));
    auto text = co_await response->text(kReplyLimit);
    if (!text) co_return fail(std::move(text.error()));
    co_return read_initiate_multipart_reply(*text);
}

Task<Result<std::string>> upload_oss_part(const OssClient& client, std::string object_key, std::string upload_id,
                                          std::uint64_t part_number, std::string bytes) {
    // The checksum has to be taken before `bytes` is moved into the request. It also has to be in
    // the headers before signing, since its value is one line of the signed text.
    HttpHeaders headers{{"Content-MD5", oss_content_md5(bytes)}};
    const std::string query = "partNumber=" + std::to_string(part_number) + "&uploadId=" + upload_id;
    auto signed_ok = sign_oss_request(client, "PUT", object_key, query, headers);
    if (!signed_ok) co_return fail(std::move(signed_ok.error()));
    auto response = co_await send_throttled_put(client.data_client, build_oss_url(client, object_key, query),
                                                std::move(headers), std::move(bytes));
    if (!response) co_return fail(std::move(response.error()));
    if (response->status() >= 400 && response->status() <= 599) {
        auto text = co_await response->text(kReplyLimit);
        if (!text) co_return fail(std::move(text.error()));
        // Any status from 400 to 599 is reported as a Recoverable upload failure carrying an
        // excerpt of the reply, whatever error code the store gave.
        co_return fail(CoreError::upload(UploadFailure::Case::Recoverable, http_client::reply_excerpt(*text)));
    }
    auto etag = response->header("ETag");
    if (!etag) {
        co_return fail(ErrorKind::GeneralFailure, "no etag in response when uploading part " + std::to_string(part_number));
    }
    // An ETag with characters outside tab and printable ASCII comes back as an empty string, so
    // success does not guarantee a non-empty result.
    co_return is_visible_ascii(*etag) ? std::string(*etag) : std::string();
}

Task<Result<std::vector<OssPart>>> list_oss_parts(const OssClient& client, std::string object_key,
                                                  std::string upload_id) {
    std::vector<OssPart> parts;
    // Marker 0 asks for the first page. If that page is truncated and reports 1000 as its next
    // marker, the second request sends 1000, and the loop ends at the first page not marked
    // truncated.
    std::int32_t marker = 0;
    for (;;) {
        const std::string query = "uploadId=" + upload_id + "&part-number-marker=" + std::to_string(marker);
        HttpHeaders headers;
        std::string no_body;
        auto response = co_await send_signed(client, client.api_client, "GET", object_key, query, std::move(headers),
                                             std::move(no_body));
        if (!response) co_return fail(std::move(response.error()));
        if (response->status() >= 400 && response->status() <= 599) {
            auto text = co_await response->text(kReplyLimit);
            if (!text) co_return fail(std::move(text.error()));
            TV_ERROR(kTarget, "list_parts error content: {}", *text);
            // An unknown upload id gets its own error, which callers can recognise with
            // is_no_such_upload. Other failures return just the status line, so the full reply is
            // found in the log.
            if (says_no_such_upload(response->status(), *text)) co_return fail(no_such_upload_error());
            co_return fail(status_error(*response));
        }
        auto text = co_await response->text(kReplyLimit);
        if (!text) co_return fail(std::move(text.error()));
        auto page = read_list_parts_reply(*text);
        if (!page) co_return fail(std::move(page.error()));
        parts.insert(parts.end(), std::make_move_iterator(page->parts.begin()),
                     std::make_move_iterator(page->parts.end()));
        // Tested before the marker check, because a final page may carry any marker, for instance
        // 0 for an upload without parts.
        if (!page->truncated) co_return parts;
        // A store that keeps answering the same page would be asked for ever.
        if (page->next_marker <= marker) {
            co_return fail(ErrorKind::InvalidData, "list_parts: the part marker does not advance");
        }
        marker = page->next_marker;
    }
}

Task<Result<std::string>> complete_oss_multipart_upload(const OssClient& client, std::string object_key,
                                                        std::string upload_id, std::vector<OssPart> parts,
                                                        HttpHeaders extra_headers) {
    const std::string query = "uploadId=" + upload_id;
    std::string body = build_complete_multipart_upload_xml(parts);
    auto response = co_await send_signed(client, client.api_client, "POST", object_key, query,
                                         std::move(extra_headers), std::move(body));
    if (!response) co_return fail(std::move(response.error()));
    // The body is read before the status is examined because both outcomes need it: an excerpt for
    // the error, the full text for success. The successful text is returned without being parsed.
    auto text = co_await response->text(kReplyLimit);
    if (!text) co_return fail(std::move(text.error()));
    if (response->status() >= 400 && response->status() <= 599) {
        co_return fail(ErrorKind::GeneralFailure, fmt::format("error {} status {}, content {}", response->status(),
                                                              status_error(*response).display(),
                                                              http_client::reply_excerpt(*text)));
    }
    co_return std::move(*text);
}

}  // namespace cloudapi::storages::alioss
