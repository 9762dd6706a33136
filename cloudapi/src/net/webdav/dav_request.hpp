// What every method of the WebDAV engine shares: the request with its
// decoded path, the answers for failures, the reading of small XML bodies,
// the Depth, Overwrite and Timeout headers, and the If-header and lock
// checks that guard every change.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/http_message.hpp"
#include "net/webdav/dav_fs.hpp"
#include "net/webdav/dav_handler.hpp"
#include "kit/task.hpp"

namespace cloudapi::net::webdav {

using kit::Task;

struct DavRequest {
    const DavSettings& settings;
    Request& request;
    ResponseWriter& writer;
    // Normalized: no trailing "/" except for the root.
    std::string path;
    std::optional<std::string> principal;

    DavFileSystem& fs() const { return *settings.fs; }
    LockTable& locks() const { return *settings.locks; }
    std::string href(const std::string& dav_path, bool collection) const;
};

// The largest XML body the engine reads.
inline constexpr std::uint64_t kMaxXmlBody = 1 << 20;

Task<void> respond_status(ResponseWriter& writer, std::uint16_t status);
Task<void> respond_error(ResponseWriter& writer, DavError error);
// A body of XML with status `status`.
Task<void> respond_xml(ResponseWriter& writer, std::uint16_t status, std::string xml);

// The request body, up to kMaxXmlBody; absent (with the answer sent: 413
// or 400) when it is too large or broke off.
Task<std::optional<std::string>> read_small_body(DavRequest& dav);

enum class Depth : std::uint8_t { Zero, One, Infinity };
// The Depth header; `fallback` when it is absent, nothing when it is invalid.
std::optional<Depth> depth_header(const Request& request, Depth fallback);

// The Overwrite header: true unless it says "F".
bool overwrite_allowed(const Request& request);

// The Timeout header's first usable value: seconds, or nothing for
// "Infinite" (also when absent).
std::optional<std::chrono::seconds> timeout_header(const Request& request);

// A path whose locks a change must hold the tokens of: with `deep`, the
// locks below it count too.
struct GuardedPath {
    std::string path;
    bool deep = false;
};

// Checks the conditional headers of HTTP against the resource (see
// validator_status: 304 or 412), the If header
// (400 when malformed, 412 when no list holds) and
// that the request holds a token of every lock over the guarded paths
// (423 otherwise). The status to answer, or nothing when the change may go
// ahead.
Task<std::optional<std::uint16_t>> check_preconditions(DavRequest& dav,
                                                       std::vector<GuardedPath> guarded);

}  // namespace cloudapi::net::webdav
