/*
 * Reads a byte range of a stored file over HTTP from its download URL. read_from_url opens the
 * stream: it builds the headers once, then loops over requests, following redirects, retrying
 * error statuses and renewing the URL kept with the entry. read_bytes_from_url sits on top, checks
 * that the reply really covers the range asked for, and collects it in memory. Copies of an Entry
 * are used to change its cached URLs and failure count, which relies on those being shared between
 * copies.
 */
#include "entry/read_from_url.hpp"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "api/api.hpp"
#include "entry/download_url.hpp"
#include "entry/tunables.hpp"
#include "http_client/redact.hpp"
#include "logging.hpp"
#include "util/clock.hpp"
#include "util/text_forms.hpp"

namespace cloudapi {

namespace {

constexpr const char* kLogTarget = "cloudapi::entry";
// Pause after each error status, before the next request.
constexpr std::chrono::milliseconds kErrorPause{100};
// Longer pause before the final error is returned, which slows down callers that try again at
// once.
constexpr std::chrono::seconds kGiveUpPause{1};
constexpr std::size_t kLoggedBodyLimit = 1024;

std::string status_text(std::uint16_t status) {
    return fmt::format("{} {}", status, http_reason_phrase(status));
}

// A location value: visible ASCII, space or tab only.
bool is_valid_location(std::string_view value) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative. An
    // empty value passes.
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return false;
    }
    return true;
}

// The first byte position of a "bytes first-last/total" value.
std::optional<std::uint64_t> content_range_start(std::string_view value) {
    constexpr std::string_view kUnit = "bytes ";
    if (!value.starts_with(kUnit)) return std::nullopt;
    value.remove_prefix(kUnit.size());
    std::uint64_t start = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), start);
    // The digits must be followed directly by '-'. The test for the end of the value comes before
    // *end is read, so "bytes 100" is refused without reading past it.
    if (ec != std::errc{} || end == value.data() + value.size() || *end != '-') return std::nullopt;
    return start;
}

// Called after the cached URL was replaced or cleared, so that the loop goes on with what the
// entry now holds.
Task<Result<std::string>> current_url_of(const Entry& entry) {
    auto record = co_await get_download_url_cached(entry);
    if (!record) co_return std::unexpected(record.error());
    co_return std::move(record->url);
}

}  // namespace

// Returns an open stream whose body is still unread. Two counters steer the loop: attempts counts
// error statuses, redirects counts hops in a row. A request that gets no response at all ends the
// call at once, without a retry. The entry is taken by reference and has to outlive the coroutine.
Task<Result<UrlStream>> read_from_url(const Entry& entry, std::uint64_t offset,
                                      std::uint64_t length,
                                      std::optional<std::chrono::milliseconds> timeout) {
    const auto storage = entry.get_api();
    const std::string path = entry.get_path();
    if (storage->storage_kind() != 1) {
        co_return std::unexpected(download_error("read_from_url for " + debug_quoted(path) +
                                                 " is not supported, not a http file"));
    }
    auto record = co_await get_download_url_cached(entry);
    if (!record) {
        co_return std::unexpected(download_error("read_from_url for " + debug_quoted(path) +
                                                 ": get_download_url error: " +
                                                 record.error().display()));
    }
    // The URL in use; it changes with redirects and renewals, while record keeps the first answer
    // and its cookies.
    std::string current = record->url;

    HttpHeaders headers;
    auto extra = co_await storage->download_request_headers(entry, record->cookies);
    if (!extra) co_return std::unexpected(extra.error());
    for (auto& [name, value] : *extra) {
        // Checked before the header is stored, so a malformed one never reaches a request. The
        // message shows the name but not the value.
        if (!http_client::is_valid_header_name(name) || !http_client::is_valid_header_value(value)) {
            co_return fail(ErrorKind::GeneralFailure, "read_from_url error, header name " +
                                                          debug_quoted(name) +
                                                          " is not a valid string");
        }
        headers.set(std::move(name), std::move(value));
    }
    // HTTP ranges include their last byte: offset 100 and length 50 ask for 100-149, and length 0
    // asks for the single byte 100. With a download size of 120 the end is pulled back to 119; a
    // size of 0 counts as unknown and sets no bound.
    std::uint64_t end = offset + (length == 0 ? 0 : length - 1);
    const std::uint64_t download_size = entry.get_download_size();
    if (download_size > 0 && end >= download_size) end = download_size - 1;
    headers.set("range", fmt::format("bytes={}-{}", offset, end));
    std::string agent = storage->user_agent();
    if (!http_client::is_valid_header_value(agent)) {
        co_return fail(ErrorKind::GeneralFailure,
                       "ua error, " + agent + " is not a valid user agent string");
    }
    headers.set("user-agent", std::move(agent));

    // With a limit of 0 no request is sent, and the error prepared below is what the caller gets.
    const std::uint8_t limit = download_file_retry_times();
    CoreError last_error(ErrorKind::GeneralFailure,
                         "error reading from url " + http_client::redact_text(current));
    unsigned attempts = 0;
    unsigned redirects = 0;
    while (attempts < limit) {
        // Sits inside the loop so that retries and followed redirects are throttled like the first
        // request.
        auto throttled = co_await storage->throttle_download(entry, current);
        if (!throttled) co_return std::unexpected(throttled.error());

        HttpRequest request;
        request.method = "GET";
        request.url = current;
        // A copy, because send consumes the request while the headers are needed again on the next
        // pass.
        request.headers = headers;
        request.timeout = timeout;
        const auto client = storage->download_http_client(false);
        auto sent = co_await client->send(std::move(request));
        if (!sent) co_return std::unexpected(sent.error());
        HttpResponse& response = *sent;
        const std::uint16_t status = response.status();

        const auto location = response.header("location");
        if (status >= 300 && status <= 399 && location) {
            const std::string target(*location);
            if (!is_valid_location(target)) {
                co_return fail(ErrorKind::GeneralFailure, "read_from_url " + path +
                                                              " error, location header " +
                                                              debug_quoted(target) +
                                                              " is not a valid string");
            }
            // Redirects do not use up attempts, so they need this bound of their own or two URLs
            // pointing at each other would loop forever.
            if (++redirects > kReadMaxRedirects) {
                co_return fail(ErrorKind::GeneralFailure,
                               "read_from_url " + path + " error, too many redirects");
            }
            // The target is stored as the entry's new URL with the original cookies and an expiry
            // from the storage, so later reads can start there directly.
            api::DownloadUrl moved{target, record->cookies, storage->download_url_expiry(target)};
            Entry cached = entry;
            cached.replace_download_url(current, std::move(moved));
            auto next = co_await current_url_of(entry);
            if (!next) co_return std::unexpected(next.error());
            current = std::move(*next);
            // Credentials meant for the first address are not sent on to the redirect target. The
            // headers live outside the loop, so the removal holds for the later requests of this
            // call.
            headers.remove("authorization");
            continue;
        }
        // Any answer that is not a followed redirect ends the chain, so the bound applies to
        // consecutive hops only.
        redirects = 0;

        if (status >= 400 && status <= 599) {
            // The body is read for the log alone; if reading it fails, the text stays empty and
            // the retry goes on.
            auto body = co_await response.text();
            const std::string text = body ? http_client::redact_text(http_client::cut_text(
                                                std::move(*body), kLoggedBodyLimit))
                                          : std::string();
            TV_WARN(kLogTarget, "read_from_url {} err status: {} msg: {}", path,
                    status_text(status), text);
            // Counted before the test below, so attempts > 1 means a second failure or later.
            ++attempts;
            last_error = CoreError(ErrorKind::GeneralFailure, "read_from_url " + path +
                                                                  " error, response status code " +
                                                                  status_text(status));
            // A 404 renews the URL at once. For other errors, say 503 twice, the first retry keeps
            // the URL, and the second failure renews it if the storage asks for that.
            if (status == 404 || (storage->reget_download_url_on_error() && attempts > 1)) {
                TV_WARN(kLogTarget, "read_from_url {} error {}, reget download url",
                        debug_quoted(path), text);
                Entry cached = entry;
                cached.clear_download_urls();
                auto next = co_await current_url_of(entry);
                if (!next) co_return std::unexpected(next.error());
                current = std::move(*next);
            }
            co_await clock().sleep(kErrorPause);
            continue;
        }

        std::optional<std::string> content_range;
        // Copied into a string of its own before the response, which holds the header, is moved
        // into the result.
        if (const auto value = response.header("content-range")) content_range.emplace(*value);
        co_return UrlStream{std::move(response), std::move(content_range)};
    }

    const std::string shown_url = http_client::redact_text(current);
    TV_WARN(kLogTarget, "failed to get url stream of {} url {} after 5 retries, abort {}",
            debug_quoted(path), shown_url, last_error.diagnostic());
    Entry failed = entry;
    failed.note_read_failure();
    // Reads that were given up are counted on the entry across calls. Only a count above the limit
    // marks it Corrupted; reaching the limit does not.
    if (failed.get_read_failures() > limit) {
        TV_ERROR(kLogTarget,
                 "failed to get url stream of {} url {} after 5 retries {}, set entry corrupted",
                 debug_quoted(path), shown_url, last_error.diagnostic());
        failed.set_shared_flag(FlagCell::Corrupted, true);
    }
    co_await clock().sleep(kGiveUpPause);
    co_return std::unexpected(std::move(last_error));
}

// Returns at most length bytes, and fewer when the file or the reply ends earlier, so callers must
// check the size of the result.
Task<Result<std::vector<std::uint8_t>>> read_bytes_from_url(
    const Entry& entry, std::uint64_t offset, std::uint64_t length,
    std::optional<std::chrono::milliseconds> timeout) {
    using Bytes = std::vector<std::uint8_t>;
    const std::uint64_t download_size = entry.get_download_size();
    // Also keeps the subtraction below from wrapping, as offset is less than download_size from
    // here on. A download size of 0 always ends here with an empty result.
    if (length == 0 || offset >= entry.get_size() || offset >= download_size) co_return Bytes{};
    // With a download size of 1000, offset 900 and length 200, wanted is 100; read_from_url cuts
    // its range to 900-999 in the same way.
    const std::uint64_t wanted = std::min(length, download_size - offset);

    auto stream = co_await read_from_url(entry, offset, length, timeout);
    if (!stream) co_return std::unexpected(stream.error());
    HttpResponse& response = stream->response;
    const std::string quoted_path = debug_quoted(entry.get_path());
    const std::uint16_t status = response.status();
    // Status 200 carries the file from its first byte. At offset 0 the beginning is what was asked
    // for; at any other offset those bytes would be taken for the wrong place.
    if (status == 200 && offset != 0) {
        co_return std::unexpected(download_error(
            "read_from_url for " + quoted_path + ": the server sent the whole file for range " +
            std::to_string(offset) + "-" + std::to_string(offset + wanted - 1)));
    }
    if (status == 206 && stream->content_range &&
        content_range_start(*stream->content_range) != offset) {
        co_return std::unexpected(download_error("read_from_url for " + quoted_path +
                                                 ": reply range " + *stream->content_range +
                                                 " does not start at " + std::to_string(offset)));
    }

    Bytes out;
    // Reserves at most 1 MiB in advance; larger results grow as data arrives.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(wanted, 1 << 20)));
    // A 200 reply is left as soon as enough bytes are in, without fetching the rest of the file.
    // Other replies are read to their end, so that surplus bytes are noticed. For 100 wanted bytes
    // arriving as 60 and 60, a 200 reply keeps 40 of the second piece, while a 206 is refused.
    while (out.size() < wanted || status != 200) {
        auto piece = co_await response.next_chunk();
        if (!piece) co_return std::unexpected(piece.error());
        // An empty piece marks the end of the body; what has arrived so far is returned even if it
        // is less than wanted.
        if (!*piece) break;
        const std::string& bytes = **piece;
        if (out.size() + bytes.size() > wanted && status != 200) {
            co_return std::unexpected(download_error(
                "read_from_url for " + quoted_path + ": reply longer than the " +
                std::to_string(wanted) + " bytes asked at " + std::to_string(offset)));
        }
        // The cut takes effect only for status 200, since the check above has already refused
        // longer replies of other statuses.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), wanted - out.size()));
        out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    }
    co_return out;
}

}  // namespace cloudapi
