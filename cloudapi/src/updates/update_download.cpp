/*
 * Fetches the payload files of one version into the update folder and gives each download its
 * final name only after its SHA-256 matches the version's checksum file. download_update holds the
 * client's work lock while download_locked gets the details, clears the folder, reads the
 * checksums and passes the payload files one by one to fetch_file. That keeps a finished file
 * which still matches, or lets fetch_once resume the partial file, hash it and rename it. After a
 * broken transfer the partial file stays, so the next run continues from its length.
 */
#include "updates/update_download.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <set>
#include <utility>

#include "accounts/service_request.hpp"
#include "kit/logging/logging.hpp"
#include "kit/piece_buffer.hpp"
#include "kit/private_files.hpp"
#include "transfers/status_watch.hpp"
#include "kit/runtime.hpp"
#include "updates/log_target.hpp"

namespace cloudapi::updates {

using accounts::encode_path_segment;
using http_client::HttpHeaders;
using http_client::HttpResponse;
using kit::CoreError;
using kit::ErrorKind;
using kit::PieceBuffer;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using kit::spawn_blocking;
using transfers::UpdateStatus;
using transfers::send_status;

namespace {

constexpr std::uint8_t kDownloading = 1;
constexpr std::uint8_t kDownloaded = 2;
constexpr std::size_t kHashBlock = 64 * 1024;

std::string lower(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned char because std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Upper-case hex digits are refused. file_sha256 writes lower case, so digests can be compared as
// plain strings.
bool is_digest(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The result is a view into the argument and must not outlive its text. Blank text gives an empty
// view; "  ab\r\n" has first 2 and last 3, which gives "ab".
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

void send_update_status(std::optional<std::string> version, std::uint8_t state) {
    send_status(UpdateStatus{std::move(version), std::nullopt, state});
}

std::unexpected<CoreError> io_error(const std::string& what, const std::error_code& ec) {
    return fail(ErrorKind::Io, what + ": " + ec.message());
}

// Removes what is neither a file of the version nor its partial file.
VoidResult clean_folder(const std::filesystem::path& folder, const std::vector<std::string>& files) {
    // The folder comes first, since listing a missing one would fail.
    if (auto made = kit::make_private_folders(folder); !made) return fail(made.error());
    std::error_code ec;
    std::set<std::string> keep;
    for (const auto& name : files) {
        keep.insert(name);
        // The suffix must stay the same as the one download_locked gives partial_path, or partial
        // files would be deleted here and no download could resume.
        keep.insert(name + ".tmp");
    }
    // The error_code forms: a listing that fails half-way is reported, not
    // thrown.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::directory_entry& entry = *it;
        if (keep.contains(entry.path().filename().string())) continue;
        // A separate error code keeps a file that cannot be removed from ending the loop, which
        // stops on ec. Such files and all subfolders are left in place.
        std::error_code ignored;
        if (!entry.is_directory(ignored)) std::filesystem::remove(entry.path(), ignored);
    }
    if (ec) return io_error("read " + folder.string(), ec);
    return {};
}

// A mismatch is an ordinary result, not an error, so that callers can fetch the file again. Errors
// are kept for files that cannot be read or deleted.
enum class Check { Match, Mismatch };

// Hashes a file and compares: a mismatch deletes the file.
Result<Check> check_file(const std::filesystem::path& path, const std::string& name, const std::string& expected) {
    auto digest = file_sha256(path);
    if (!digest) return fail(digest.error());
    if (*digest == expected) {
        TV_INFO(kTarget, "update file download success with sha256 vailidation: {} sha256 {}", name, *digest);
        return Check::Match;
    }
    TV_ERROR(kTarget, "update file download failed: SHA-256 hash mismatch: {} != {}, tmp file will be deleted",
             *digest, expected);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    // A wrong file that stays on disk must stop the download, because the next fetch would
    // continue from its length.
    if (ec) return io_error("remove " + path.string(), ec);
    return Check::Mismatch;
}

// Opens the file anew for each piece. With truncate the old content is dropped first; without it
// the piece goes to the end, and a missing file is created in both cases.
VoidResult append_piece(const std::filesystem::path& path, std::string_view piece, bool truncate) {
    std::ofstream out(path, std::ios::binary | (truncate ? std::ios::trunc : std::ios::app));
    if (!out) return fail(ErrorKind::Io, "open " + path.string());
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out) return fail(ErrorKind::Io, "write " + path.string());
    return {};
}

// The first byte a 206 reply carries, from its Content-Range.
std::optional<std::uint64_t> range_start(const HttpResponse& reply) {
    const auto range = reply.header("Content-Range");
    if (!range || !range->starts_with("bytes ")) return std::nullopt;
    std::uint64_t start = 0;
    const auto text = range->substr(6);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), start);
    if (ec != std::errc() || end == text.data() || *end != '-') return std::nullopt;
    return start;
}

// What is needed to fetch one payload file. Both paths lie in the same folder, so the final rename
// does not cross file systems.
struct FileJob {
    std::string url;
    std::string name;
    std::string expected;
    std::filesystem::path final_path;
    std::filesystem::path partial_path;
};

// One fetch of the partial file from its length on, then its check. True
// when the file now has its name, false when it must be fetched afresh.
Task<Result<bool>> fetch_once(UpdateClient& client, const FileJob& job) {
    auto partial_size = [path = job.partial_path]() -> std::uint64_t {
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        // A missing partial file counts as length 0, and the request then asks for "bytes=0-", the
        // whole file.
        return ec ? 0 : size;
    };
    const auto offset = co_await spawn_blocking(std::move(partial_size));
    HttpHeaders headers;
    headers.set("range", "bytes=" + std::to_string(offset) + "-");
    auto reply = co_await client.get(job.url, std::move(headers));
    if (!reply) co_return fail(reply.error());
    // 416 means that nothing lies beyond the offset, as when a complete 1000-byte partial file
    // asks for "bytes=1000-". There is no body to append then, and the digest check below decides
    // whether the file is good.
    if (reply->status() != 416) {
        if (!reply->is_success()) {
            co_return fail(ErrorKind::PermissionDenied, std::to_string(reply->status()) + " " + reply->reason());
        }
        // A 200 carries the whole file, whatever was asked for.
        bool truncate = reply->status() == 200;
        // Appending a range that starts elsewhere would corrupt the file. A missing or unreadable
        // Content-Range gives nullopt, which differs from every offset and is refused as well.
        if (reply->status() == 206 && range_start(*reply) != offset) {
            co_return fail(ErrorKind::InvalidData, "update file " + job.name + ": range reply does not start at " +
                                                       std::to_string(offset));
        }
        for (;;) {
            auto piece = co_await reply->next_chunk();
            if (!piece) co_return fail(ErrorKind::PermissionDenied, piece.error().display());
            // An empty optional marks the end of the body.
            if (!*piece) break;
            const PieceBuffer& received = **piece;
            auto write = [path = job.partial_path, bytes = std::string(received.data(), received.size()), truncate] {
                return append_piece(path, bytes, truncate);
            };
            auto written = co_await spawn_blocking(std::move(write));
            if (!written) co_return fail(written.error());
            // Counted only after the write succeeded; auto_update_loop compares this total to tell
            // whether a failed download made progress.
            client.add_bytes_written(received.size());
            // Only the first piece of a 200 reply replaces the old file; the following ones must
            // be appended to it.
            truncate = false;
        }
        if (truncate) {
            // An empty 200 body: the file is empty.
            auto write = [path = job.partial_path] { return append_piece(path, {}, true); };
            auto written = co_await spawn_blocking(std::move(write));
            if (!written) co_return fail(written.error());
        }
    }
    auto check = [path = job.partial_path, name = job.name, expected = job.expected] {
        return check_file(path, name, expected);
    };
    auto checked = co_await spawn_blocking(std::move(check));
    if (!checked) co_return fail(checked.error());
    // check_file has already deleted the partial file, so the next call starts from offset 0.
    if (*checked == Check::Mismatch) co_return false;
    std::error_code ec;
    // This comes after the check, so a download never stands under its final name before its
    // digest has matched.
    std::filesystem::rename(job.partial_path, job.final_path, ec);
    if (ec) co_return io_error("rename " + job.partial_path.string(), ec);
    co_return true;
}

Task<VoidResult> fetch_file(UpdateClient& client, FileJob job) {
    // A file already in place is trusted only once it checks out.
    auto exists = [path = job.final_path] {
        std::error_code ec;
        return std::filesystem::exists(path, ec);
    };
    const bool present = co_await spawn_blocking(std::move(exists));
    if (present) {
        auto check = [path = job.final_path, name = job.name, expected = job.expected] {
            return check_file(path, name, expected);
        };
        auto checked = co_await spawn_blocking(std::move(check));
        if (!checked) co_return fail(checked.error());
        // On a mismatch the file is already deleted, and the code goes on to fetch it.
        if (*checked == Check::Match) co_return VoidResult{};
    }
    // A partial file that turns out wrong is fetched once more from the start.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto fetched = co_await fetch_once(client, job);
        // Only a mismatch leads to the second round. A failed request or write returns at once and
        // leaves the partial file for a later run.
        if (!fetched) co_return fail(fetched.error());
        if (*fetched) co_return VoidResult{};
    }
    co_return fail(ErrorKind::InvalidData, "downloaded file " + job.name + ": SHA-256 hash mismatch");
}

// The caller must hold the client's work lock, as the folder is cleaned and filled here. Returns
// the number of payload files in place, including those that were already there and matched.
Task<Result<std::uint64_t>> download_locked(UpdateClient& client, std::string version) {
    send_update_status(version, kDownloading);
    auto details = co_await client.get_update_info(version);
    if (!details) co_return fail(details.error());
    const auto folder = client.update_dir();
    auto clean = [folder, files = details->files] { return clean_folder(folder, files); };
    auto cleaned = co_await spawn_blocking(std::move(clean));
    if (!cleaned) co_return fail(cleaned.error());

    const auto checksum_name = std::find_if(details->files.begin(), details->files.end(),
                                            [](const std::string& name) { return is_checksum_name(name); });
    // Without a checksum file no payload could be verified, so nothing is fetched.
    if (checksum_name == details->files.end()) {
        co_return fail(ErrorKind::InvalidData, "version " + details->version + " has no checksum file");
    }
    auto reply = co_await client.get(details->url + "/" + encode_path_segment(*checksum_name));
    if (!reply) co_return fail(reply.error());
    if (!reply->is_success()) {
        co_return fail(ErrorKind::InvalidData, "checksum file of version " + details->version + ": " +
                                                   std::to_string(reply->status()) + " " + reply->reason());
    }
    auto text = co_await reply->text(1 << 20);
    if (!text) co_return fail(ErrorKind::InvalidData, text.error().display());
    auto checksums = parse_checksums(*text);
    if (!checksums) co_return fail(checksums.error());

    // Counted before the loop because expected_digest accepts a digest without a name only for a
    // single payload. A version with checksum.sha256, readme.txt and setup.exe has a count of 1.
    const auto payload = static_cast<std::size_t>(
        std::count_if(details->files.begin(), details->files.end(), [](const auto& n) { return is_payload_name(n); }));
    std::uint64_t count = 0;
    for (const auto& name : details->files) {
        if (!is_payload_name(name)) continue;
        auto expected = expected_digest(*checksums, name, payload);
        if (!expected) co_return fail(expected.error());
        FileJob job{details->url + "/" + encode_path_segment(name), name, std::move(*expected), folder / name,
                    folder / (name + ".tmp")};
        auto fetched = co_await fetch_file(client, std::move(job));
        // The first failure ends the run. Files finished before it stay and are only hashed again
        // next time.
        if (!fetched) co_return fail(fetched.error());
        ++count;
    }
    // Sent only once every payload file has matched its digest.
    send_update_status(details->version, kDownloaded);
    co_return count;
}

}  // namespace

// Accepts two forms: a lone digest, stored in bare, or lines that pair a digest with a file name,
// stored in by_name. One malformed line rejects the whole text. Empty text gives empty Checksums,
// and expected_digest then fails for each name.
Result<Checksums> parse_checksums(std::string_view text) {
    Checksums checksums;
    const auto whole = trimmed(text);
    if (is_digest(whole)) {
        checksums.bare = std::string(whole);
        return checksums;
    }
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        // A last line without a newline ends at the end of the text; start then passes the size
        // and the loop stops.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (trimmed(line).empty()) continue;
        const std::string_view digest = line.substr(0, std::min<std::size_t>(64, line.size()));
        // A line is 64 hex digits, a space, a second space or "*", and the name from position 66
        // on. The shortest valid line therefore has 67 characters, with a name of one.
        if (!is_digest(digest) || line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) {
            return fail(ErrorKind::InvalidData, "invalid checksum line: " + std::string(line.substr(0, 100)));
        }
        // When a name appears twice, the later line wins.
        checksums.by_name.insert_or_assign(std::string(line.substr(66)), std::string(digest));
    }
    return checksums;
}

Result<std::string> expected_digest(const Checksums& checksums, const std::string& name, std::size_t payload_files) {
    // A digest listed under the file's own name takes precedence. The comparison is exact, so a
    // name that differs in case is not found.
    if (const auto found = checksums.by_name.find(name); found != checksums.by_name.end()) return found->second;
    // One digest cannot stand for several different files.
    if (checksums.bare && payload_files == 1) return *checksums.bare;
    return fail(ErrorKind::InvalidData, "the checksum file names no digest for " + name);
}

Result<std::string> file_sha256(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(ErrorKind::Io, "open " + path.string());
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::vector<char> block(kHashBlock);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        // The last block is usually short and sets the stream's fail state, yet its bytes still
        // count, so gcount decides and not the state of the stream.
        if (in.gcount() > 0) EVP_DigestUpdate(context, block.data(), static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end of the file also ends the loop; only bad() tells a real read error from it.
    const bool failed = in.bad();
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest.data(), &length);
    EVP_MD_CTX_free(context);
    if (failed) return fail(ErrorKind::Io, "read " + path.string());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of each byte comes first, so 0xaf becomes "af" and the 32 bytes become 64
        // characters.
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xf]);
    }
    return hex;
}

bool is_checksum_name(std::string_view name) { return lower(name) == "checksum.sha256"; }

// The checksum file and the readme are neither saved nor counted by download_locked; both names
// match in any letter case.
bool is_payload_name(std::string_view name) { return !is_checksum_name(name) && lower(name) != "readme.txt"; }

Task<Result<std::uint64_t>> download_update(UpdateClient& client, std::string version) {
    // The guard lives until the coroutine ends, so the lock covers the whole download and is free
    // again when the caller goes on to install.
    auto guard = co_await client.work_lock().lock();
    co_return co_await download_locked(client, std::move(version));
}

// Takes the highest version listed without comparing it with the running one. The list is
// requested before the lock is taken, which download_update does itself.
Task<Result<std::uint64_t>> download_latest_update(UpdateClient& client) {
    auto list = co_await client.check_update_version();
    if (!list) co_return fail(list.error());
    auto highest = highest_version(*list);
    if (!highest) co_return fail(highest.error());
    co_return co_await download_update(client, std::move(*highest));
}

}  // namespace cloudapi::updates
