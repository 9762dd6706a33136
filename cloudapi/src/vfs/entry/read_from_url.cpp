/*
 * Reads byte ranges of a file over HTTP from the entry's cached download link. read_from_url sends
 * the ranged request, follows redirects itself, retries refused or wrong replies, fetches the link
 * again where that may help, and hands back the open reply with its body unread.
 * read_bytes_from_url sits on top: it checks the file length the reply names and collects the
 * body. Both count failures on the entry, for a file's own readers and not for a copy's, and past
 * the retry limit the entry is flagged corrupted; a read that brings bytes clears the count.
 */
#include "vfs/entry/read_from_url.hpp"

#include <algorithm>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "vfs/provider/api.hpp"
#include "http_client/content_range.hpp"
#include "vfs/entry/download_url.hpp"
#include "vfs/entry/storage_refresh.hpp"
#include "vfs/entry/tunables.hpp"
#include "http_client/redact.hpp"
#include "kit/logging/logging.hpp"
#include "kit/clock.hpp"
#include "kit/text_forms.hpp"
#include "vfs/entry/log_target.hpp"

namespace cloudapi::vfs::entry {

using http_client::HttpHeaders;
using http_client::HttpRequest;
using http_client::HttpResponse;
using kit::CoreError;
using kit::DownloadFailure;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::clock;
using kit::debug_quoted;
using kit::fail;
using kit::http_reason_phrase;
using http_client::parse_content_range;

namespace {

// The first wait between attempts. It doubles after replies that mean a busy storage: 100, 200,
// 400 ms and so on.
constexpr std::chrono::milliseconds kErrorPause{100};
// Waited once after the last attempt, before the error is returned, so a caller that asks again at
// once is still slowed down.
constexpr std::chrono::seconds kGiveUpPause{1};
// What one receive from the connection takes at most: small enough to stay
// in the core's cache between the socket's copy and ours (a MiB gave the
// same throughput and a slower first read, whose bytes landed on pages
// never touched before), large enough for few calls.
constexpr std::size_t kDownloadReceiveBuffer = 100 * 1024;

// A storage that is busy or restarting: the read waits longer each time
// and the file is not held against it.
bool is_unavailable(std::uint16_t status) {
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// The storage answered for a file other than the entry's (none at its
// link, or shorter than the asked range): the entry is set from what the
// storage lists now, and the read ends. NotFound when the file is gone (or
// its link still answers 404), else the length the storage holds. While
// the listing still shows what the reply contradicts, the failure counts
// against the file.
Task<CoreError> content_changed(const Entry& entry, std::uint16_t status, const std::string& text,
                                ReaderKind reader) {
    const std::string path = entry.get_path();
    // Taken before the refresh, which may set a new size on the entry; the comparison and the
    // message below need the old one.
    const std::uint64_t listed = entry.get_download_size();
    auto refreshed = co_await refresh_from_storage(entry);
    if (!refreshed) {
        TV_WARN(kLogTarget, "read_from_url {} listing again failed: {}", debug_quoted(path),
                refreshed.error().display());
    }
    // A file that is gone counts as changed, and so does a new size. A failed listing does not,
    // since it explains nothing about the reply.
    const bool changed = refreshed && (!*refreshed || entry.get_download_size() != listed);
    if (!changed && reader == ReaderKind::Own) {
        Entry failed = entry;
        failed.note_read_failure();
        // The limit itself is still allowed: with a limit of 5, the sixth counted failure sets the
        // flag.
        if (failed.get_read_failures() > download_file_retry_times()) {
            TV_ERROR(kLogTarget, "read_from_url {} {}, set entry corrupted", debug_quoted(path), text);
            failed.set_shared_flag(FlagCell::Corrupted, true);
        }
    }
    // A 404 ends as NotFound even when the listing still shows the file, because its link has
    // nothing to read.
    if (status == 404 || (refreshed && !*refreshed)) {
        co_return CoreError(ErrorKind::NotFound, "read_from_url " + path + " error, the storage holds no such file");
    }
    co_return CoreError::download(DownloadFailure::Case::FatalError,
                                  "file length not match, expected: " + std::to_string(listed) + ", real: " +
                                      std::to_string(entry.get_download_size()) + ", " + text);
}

// The file length a reply's Content-Range names when it is not the
// entry's download size (a download size set below a longer cloud copy
// reads its head only).
std::optional<std::uint64_t> other_total(const Entry& entry, const std::optional<std::string>& content_range) {
    if (!content_range) return std::nullopt;
    const auto parsed = parse_content_range(*content_range);
    // A Content-Range may give "*" for the total, which says nothing about the length.
    if (!parsed || !parsed->total) return std::nullopt;
    const std::uint64_t size = entry.get_download_size();
    // With a download size of 100, a total of 100 is right and 80 is returned as wrong. A total of
    // 150 is wrong too, unless the download size was set on the entry explicitly.
    if (*parsed->total == size || (entry.get_download_size_cell() && *parsed->total > size)) return std::nullopt;
    return *parsed->total;
}

std::string status_text(std::uint16_t status) {
    return fmt::format("{} {}", status, http_reason_phrase(status));
}

// A location value: visible ASCII, space or tab only.
bool is_valid_location(std::string_view value) {
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // This refuses line breaks and other control characters, DEL, and bytes from 0x80 up.
        if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return false;
    }
    return true;
}

// The Location target as an absolute URL (a relative one resolved against
// the URL that answered); empty when it cannot be.
std::string absolute_target(const std::string& base, const std::string& target) {
    // An absolute URI in this sense has no fragment, so a target with one goes through the
    // resolving below, which also takes full URLs.
    const auto absolute = boost::urls::parse_absolute_uri(target);
    if (absolute) return target;
    const auto base_url = boost::urls::parse_uri(base);
    const auto reference = boost::urls::parse_uri_reference(target);
    if (!base_url || !reference) return {};
    boost::urls::url resolved;
    // With a base path of /a/b, the target "c" gives /a/c and the target "/c" gives /c.
    const auto done = boost::urls::resolve(*base_url, *reference, resolved);
    if (done.has_error()) return {};
    return std::string(resolved.buffer());
}

Task<Result<std::string>> current_url_of(const Entry& entry) {
    auto record = co_await get_download_url_cached(entry);
    if (!record) co_return std::unexpected(record.error());
    co_return std::move(record->url);
}

// The storage's request headers for a link with these cookies, then Range
// and User-Agent.
Task<Result<HttpHeaders>> request_headers(const Entry& entry, provider::CloudProvider& storage,
                                          std::vector<std::string> cookies,
                                          const std::string& range) {
    HttpHeaders headers;
    // The storage gets the cookies here and decides what headers come of them, so the headers must
    // be built again whenever a new link brings other cookies.
    auto extra = co_await storage.download_request_headers(entry, std::move(cookies));
    if (!extra) co_return std::unexpected(extra.error());
    for (auto& [name, value] : *extra) {
        // Checked here so that a bad value ends the read with a clear error. The message names the
        // header but leaves out its value.
        if (!http_client::is_valid_header_name(name) || !http_client::is_valid_header_value(value)) {
            co_return fail(ErrorKind::GeneralFailure, "read_from_url error, header name " +
                                                          debug_quoted(name) +
                                                          " is not a valid string");
        }
        headers.set(std::move(name), std::move(value));
    }
    headers.set("range", range);
    std::string agent = storage.user_agent();
    if (!http_client::is_valid_header_value(agent)) {
        co_return fail(ErrorKind::GeneralFailure,
                       "ua error, " + agent + " is not a valid user agent string");
    }
    headers.set("user-agent", std::move(agent));
    co_return headers;
}

// Why a success reply does not carry the range [offset, last], or none
// when it does.
std::optional<std::string> range_mismatch(const HttpResponse& response, std::uint64_t offset,
                                          std::uint64_t last) {
    const std::uint16_t status = response.status();
    const std::string asked = fmt::format("bytes={}-{}", offset, last);
    if (status == 200) {
        // A server that ignores Range sends the file from byte 0. That serves a read from the
        // start, where the reader stops at the length it wants, but at a later offset the bytes
        // would be the wrong ones.
        if (offset == 0) return std::nullopt;
        return "the whole file came for " + asked;
    }
    if (status != 206) return std::nullopt;
    const auto value = response.header("content-range");
    // A 206 without a readable Content-Range is accepted, as there is nothing to compare.
    if (!value) return std::nullopt;
    const auto parsed = parse_content_range(*value);
    if (!parsed) return std::nullopt;
    if (!parsed->first) return "reply range " + std::string(*value) + " for " + asked;
    if (*parsed->first != offset) return "reply range " + std::string(*value) + " for " + asked;
    const auto length = response.content_length();
    // Both ends are inclusive: 100-149 is 149 - 100 + 1 = 50 bytes, so a Content-Length of 40
    // beside it is refused. The reply's last byte is not held against the asked one, so a range
    // that starts right but ends elsewhere passes.
    if (length && *length != *parsed->last - *parsed->first + 1) {
        return fmt::format("reply of {} bytes with range {} for {}", *length, *value, asked);
    }
    return std::nullopt;
}

}  // namespace

// Scheme, host and port in one comparable form: letters in lower case and the default port written
// out, so a URL with ":443" and the same https URL without it are equal. Empty for text that is
// not an absolute URL with an authority.
std::string url_origin(std::string_view url) {
    const auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed || !parsed->has_authority()) return {};
    std::string scheme(parsed->scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string host(parsed->encoded_host());
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string port(parsed->port());
    if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
    return scheme + "://" + host + ":" + port;
}

// Success means a 2xx reply whose range fits the request; the caller reads the body. The attempts
// are counted per refused or wrong reply, and redirects have their own count. A failure to send,
// to throttle or to get a link ends the read at once, without another attempt.
Task<Result<UrlStream>> read_from_url(const Entry& entry, std::uint64_t offset,
                                      std::uint64_t length,
                                      std::optional<std::chrono::milliseconds> timeout,
                                      ReaderKind reader) {
    const auto storage = entry.get_api();
    const std::string path = entry.get_path();
    if (storage->storage_kind() != 1) {
        co_return std::unexpected(CoreError::download(
            DownloadFailure::Case::FatalError,
            "read_from_url for " + debug_quoted(path) + " is not supported, not a http file"));
    }
    auto record = co_await get_download_url_cached(entry);
    if (!record) {
        co_return std::unexpected(CoreError::download(
            DownloadFailure::Case::FatalError, "read_from_url for " + debug_quoted(path) +
                                                   ": get_download_url error: " +
                                                   record.error().display()));
    }
    std::string current = record->url;
    std::vector<std::string> cookies = record->cookies;

    // The range's end is inclusive: offset 100 and length 50 ask for 100-149. A length of 0 still
    // asks for one byte, since a Range header cannot name an empty range.
    std::uint64_t end = offset + (length == 0 ? 0 : length - 1);
    const std::uint64_t download_size = entry.get_download_size();
    // With a download size of 120 the same request becomes 100-119. read_bytes_from_url turns away
    // offsets at or past that size before it calls.
    if (download_size > 0 && end >= download_size) end = download_size - 1;
    const std::string range = fmt::format("bytes={}-{}", offset, end);
    auto headers = co_await request_headers(entry, *storage, cookies, range);
    if (!headers) co_return std::unexpected(headers.error());

    const std::uint8_t limit = download_file_retry_times();
    // Returned as it stands only when the limit is 0 and no request is sent; each failed attempt
    // replaces it.
    CoreError last_error(ErrorKind::GeneralFailure,
                         "error reading from url " + http_client::address_without_query(current));
    unsigned attempts = 0;
    unsigned redirects = 0;
    // Whether the link was fetched afresh for this attempt, and whether every
    // failed attempt was a busy storage's.
    bool fresh_link = false;
    // Stays true only while every failed attempt was a busy storage's reply; then the failure is
    // not counted against the file at the end.
    bool only_unavailable = true;
    std::chrono::milliseconds pause = kErrorPause;
    while (attempts < limit) {
        // Inside the loop, so that retries and redirected requests are throttled as well as the
        // first one.
        auto throttled = co_await storage->throttle_download(entry, current);
        if (!throttled) co_return std::unexpected(throttled.error());

        HttpRequest request;
        request.method = "GET";
        request.url = current;
        // Copied, because the request is moved into the client and the next attempt needs the
        // headers again.
        request.headers = *headers;
        request.timeout = timeout;
        // The body comes in pieces of a download chunk, which the download
        // sessions keep as they came.
        request.body_piece_size = static_cast<std::size_t>(
            std::min(downloader_chunk_size_bytes(), length == 0 ? downloader_chunk_size_bytes() : length));
        request.receive_buffer_size = kDownloadReceiveBuffer;
        const auto client = storage->download_http_client(false);
        auto sent = co_await client->send(std::move(request));
        if (!sent) co_return std::unexpected(sent.error());
        HttpResponse& response = *sent;
        const std::uint16_t status = response.status();

        const auto location = response.header("location");
        // A 3xx reply without a Location cannot be followed and is handled as a failed attempt
        // below.
        if (status >= 300 && status <= 399 && location) {
            const std::string given(*location);
            if (!is_valid_location(given)) {
                co_return fail(ErrorKind::GeneralFailure, "read_from_url " + path +
                                                              " error, location header " +
                                                              debug_quoted(given) +
                                                              " is not a valid string");
            }
            const std::string target = absolute_target(current, given);
            if (target.empty()) {
                co_return fail(ErrorKind::GeneralFailure, "read_from_url " + path +
                                                              " error, location header " +
                                                              debug_quoted(given) +
                                                              " is not a valid string");
            }
            // Exactly kReadMaxRedirects hops in a row are followed; the next one fails. This
            // bounds a loop of redirects, which the attempt count would not stop.
            if (++redirects > kReadMaxRedirects) {
                co_return fail(ErrorKind::GeneralFailure,
                               "read_from_url " + path + " error, too many redirects");
            }
            // Credentials stay with the host they were made for.
            headers->remove("authorization");
            // On another origin the cookies are dropped from the request and from the list, so the
            // link cached below does not carry them either.
            if (url_origin(target) != url_origin(current)) {
                headers->remove("cookie");
                cookies.clear();
            }
            // The target takes the old link's place in the cache, so later reads can start there
            // and skip the redirect.
            provider::DownloadUrl moved{target, cookies, storage->download_url_expiry(target)};
            Entry cached = entry;
            cached.replace_download_url(current, std::move(moved));
            // The link is read back from the cache instead of using `target` directly, so this
            // read goes on with whatever link the entry holds by then.
            auto next = co_await current_url_of(entry);
            if (!next) co_return std::unexpected(next.error());
            current = std::move(*next);
            // The hop does not count as an attempt, and fresh_link keeps its value: a 404 behind a
            // redirect from a fresh link is still final.
            continue;
        }
        // Any reply that is not a followed redirect ends the chain, so the next attempt may follow
        // the full number again.
        redirects = 0;

        std::optional<std::string> mismatch;
        if (status >= 200 && status <= 299) {
            mismatch = range_mismatch(response, offset, end);
            if (!mismatch) {
                std::optional<std::string> content_range;
                // Copied out before the response is moved into the result.
                if (const auto value = response.header("content-range")) content_range.emplace(*value);
                co_return UrlStream{std::move(response), std::move(content_range)};
            }
        }

        ++attempts;
        // These replies are about the file, not the link: 416 says the range lies outside it, and
        // a 404 on a link just fetched cannot be blamed on an old link. A first 404 instead gets a
        // new link below and one more try, if attempts are left.
        if (!mismatch && (status == 416 || (status == 404 && fresh_link))) {
            co_return std::unexpected(co_await content_changed(entry, status, status_text(status), reader));
        }
        if (mismatch || !is_unavailable(status)) only_unavailable = false;
        fresh_link = false;
        if (mismatch) {
            TV_WARN(kLogTarget, "read_from_url {} wrong reply: {}", path, *mismatch);
            last_error = CoreError(ErrorKind::GeneralFailure,
                                   "read_from_url " + path + " error, " + *mismatch);
        } else {
            // Only a limited part of the body is read, for the log.
            auto body = co_await response.text(http_client::kRefusalReadLimit);
            const std::string text = body ? http_client::reply_excerpt(*body) : std::string();
            TV_WARN(kLogTarget, "read_from_url {} err status: {} msg: {}", path,
                    status_text(status), text);
            last_error = CoreError(ErrorKind::GeneralFailure, "read_from_url " + path +
                                                                  " error, response status code " +
                                                                  status_text(status));
        }
        // The link is suspected after a 404 or a wrong range, at once. For other errors it is
        // fetched again only where the storage asks for it, and only from the second failure on.
        if (status == 404 || mismatch || (storage->reget_download_url_on_error() && attempts > 1)) {
            TV_WARN(kLogTarget, "read_from_url {} error {}, reget download url",
                    debug_quoted(path), last_error.display());
            Entry cached = entry;
            // Cleared first, since the cached lookup that follows would otherwise find the link
            // that just failed.
            cached.clear_download_urls();
            auto fresh = co_await get_download_url_cached(entry);
            if (!fresh) co_return std::unexpected(fresh.error());
            current = fresh->url;
            cookies = fresh->cookies;
            // The new link may come with other cookies, and a redirect may have removed headers
            // from the old set.
            headers = co_await request_headers(entry, *storage, cookies, range);
            if (!headers) co_return std::unexpected(headers.error());
            fresh_link = true;
        }
        // No wait after the last attempt; the pause for giving up follows instead.
        if (attempts < limit) co_await clock().sleep(pause);
        // Doubled after the sleep, so the longer wait applies to the next failure. Other errors
        // leave the pause at the length it has reached.
        if (is_unavailable(status)) pause *= 2;
    }

    // The query part is kept out of the log.
    const std::string shown_url = http_client::address_without_query(current);
    TV_WARN(kLogTarget, "failed to get url stream of {} url {} after 5 retries, abort {}",
            debug_quoted(path), shown_url, last_error.diagnostic());
    Entry failed = entry;
    // One count for the whole call, however many attempts it made.
    if (reader == ReaderKind::Own && !only_unavailable) failed.note_read_failure();
    if (reader == ReaderKind::Own && failed.get_read_failures() > limit) {
        TV_ERROR(kLogTarget,
                 "failed to get url stream of {} url {} after 5 retries {}, set entry corrupted",
                 debug_quoted(path), shown_url, last_error.diagnostic());
        failed.set_shared_flag(FlagCell::Corrupted, true);
    }
    co_await clock().sleep(kGiveUpPause);
    co_return std::unexpected(std::move(last_error));
}

// Returns fewer bytes than asked when the file or the body ends early, and none at or past the
// end. A failure while the body is read is returned without a retry and drops the bytes collected
// so far.
Task<Result<std::vector<std::uint8_t>>> read_bytes_from_url(
    const Entry& entry, std::uint64_t offset, std::uint64_t length,
    std::optional<std::chrono::milliseconds> timeout, ReaderKind reader) {
    using Bytes = std::vector<std::uint8_t>;
    const std::uint64_t download_size = entry.get_download_size();
    if (length == 0 || offset >= entry.get_size() || offset >= download_size) co_return Bytes{};
    // With a download size of 100, offset 90 and length 50 give 10. The test above keeps the
    // subtraction from wrapping.
    const std::uint64_t wanted = std::min(length, download_size - offset);

    auto stream = co_await read_from_url(entry, offset, length, timeout, reader);
    if (!stream) co_return std::unexpected(stream.error());
    // Checked before the body is read: a different total means that the bytes belong to other
    // content than the entry describes.
    if (const auto total = other_total(entry, stream->content_range)) {
        co_return std::unexpected(co_await content_changed(
            entry, 206, "reply range " + *stream->content_range + " for a file of " + std::to_string(download_size),
            reader));
    }
    HttpResponse& response = stream->response;
    Bytes out;
    // Reserves at most 1 MiB up front; a longer read grows the buffer as bytes arrive.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(wanted, 1 << 20)));
    while (out.size() < wanted) {
        auto piece = co_await response.next_view();
        if (!piece) co_return std::unexpected(piece.error());
        // The body ended before the wanted length: what came is returned as a short read, not as
        // an error.
        if (!*piece) break;
        const std::string_view bytes = **piece;
        // A whole-file reply may bring more than was asked. With 10 bytes wanted and 4 held, a
        // piece of 100 gives 6 and the loop ends.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), wanted - out.size()));
        out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    }
    // An empty body proves nothing about the file, so it leaves the failure count as it is.
    if (!out.empty()) {
        Entry read = entry;
        read.clear_read_failures();
    }
    co_return out;
}

}  // namespace cloudapi::vfs::entry
