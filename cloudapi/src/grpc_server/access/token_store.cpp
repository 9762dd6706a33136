/*
 * Decides which bearer tokens open the API and keeps issued ones across restarts. The constructor
 * fills a map from token digest to expiry out of the key-value file, and is_valid answers from
 * that map and the device token's digest without touching the disk. Issuing and revoking change
 * both the map and the file, each under its own lock, one lock after the other. When such a change
 * cannot be written, that is logged and the change in memory stands.
 */
#include "grpc_server/access/token_store.hpp"

#include <openssl/crypto.h>

#include <cstring>
#include <limits>
#include <system_error>

#include "kit/data_dir.hpp"
#include "vfs/entry/names.hpp"
#include "kit/logging/logging.hpp"
#include "grpc_server/access/stream_token.hpp"
#include "settings/text_file.hpp"
#include "kit/atomic_file.hpp"
#include "kit/secret_compare.hpp"

namespace cloudapi::grpc_server::access {

using kit::FileTime;
using kit::VoidResult;
using kit::get_data_dir;
using kit::kFileTimeTicksPerSecond;
using kit::kUnixEpochFileTime;
using kit::sha256_digest;
using kit::write_file_atomically;
using settings::KvStore;
using settings::read_utf8_file;
using vfs::entry::new_uuid_text;

namespace {

constexpr const char* kTokenStoreTarget = "cloudapi::token_store";
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000ULL;

// Files written before they were made private keep their old mode until
// their next rewrite; narrowing them at load closes that window.
void make_private(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        std::filesystem::permissions(
            path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
            std::filesystem::perm_options::replace, ec);
        if (ec) {
            TV_WARN(kTokenStoreTarget, "cannot make {:?} private: {}", path.string(), ec.message());
        }
    }
}

// An empty file counts as missing: its token would open nothing, and every
// client would stay locked out. `replaced_empty` says it was rewritten.
std::string load_device_token(const std::filesystem::path& path, bool& replaced_empty) {
    if (auto text = read_utf8_file(path)) {
        make_private(path);
        if (!text->empty()) return std::move(*text);
        replaced_empty = true;
    }
    std::string token = new_uuid_text();
    // After a failed write the new token is still returned, but it holds for this process only, as
    // the file does not contain it.
    if (auto written = write_file_atomically(path, token); !written) {
        TV_WARN(kTokenStoreTarget, "cannot write {:?}: {}", path.string(), written.error().display());
    }
    return token;
}

void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        // Lowest byte first: 258 in 4 bytes becomes 02 01 00 00.
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

std::uint64_t get_le(std::string_view in, int bytes) {
    std::uint64_t value = 0;
    // Starts at the last byte, the most significant one, and shifts it up as lower bytes follow.
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
    }
    return value;
}

}  // namespace

std::string encode_token_expiry(FileTime expiry) {
    // A time at or before 1970 is stored as zero seconds and zero nanoseconds.
    const FileTime since_epoch = expiry > kUnixEpochFileTime ? expiry - kUnixEpochFileTime : 0;
    std::string value;
    value.reserve(12);
    put_le(value, since_epoch / kFileTimeTicksPerSecond, 8);
    // A tick is 100 ns, so 15,000,003 ticks become 1 s and 500,000,300 ns. The remainder stays
    // below one second and so fits the 4 bytes.
    put_le(value, (since_epoch % kFileTimeTicksPerSecond) * 100, 4);
    return value;
}

std::optional<FileTime> decode_token_expiry(std::string_view value) {
    if (value.size() < 12) {
        return std::nullopt;
    }
    std::uint64_t seconds = get_le(value, 8);
    const std::uint64_t nanos_field = get_le(value.substr(8), 4);
    // Four bytes can hold more than a second of nanoseconds. A field of 2,500,000,000 carries 2
    // into the seconds and leaves 500,000,000.
    const std::uint64_t carry = nanos_field / kNanosPerSecond;
    const std::uint64_t nanos = nanos_field % kNanosPerSecond;
    // Tested before the addition, because an unsigned sum would wrap to a small number of seconds
    // and look like a valid early time.
    if (seconds > std::numeric_limits<std::uint64_t>::max() - carry) {
        return std::nullopt;
    }
    seconds += carry;
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Limiting the seconds first keeps the multiplication below from overflowing. The check on the
    // ticks then catches a fraction that passes the limit within the last allowed second.
    const std::uint64_t max_seconds = (kMax - kUnixEpochFileTime) / kFileTimeTicksPerSecond;
    if (seconds > max_seconds) {
        return std::nullopt;
    }
    const std::uint64_t ticks = seconds * kFileTimeTicksPerSecond + nanos / 100;
    if (ticks > kMax - kUnixEpochFileTime) {
        return std::nullopt;
    }
    return ticks + kUnixEpochFileTime;
}

std::size_t TokenStore::DigestHash::operator()(const Digest& digest) const noexcept {
    std::size_t value = 0;
    // SHA-256 output is already evenly spread, so its first bytes serve as the hash without
    // further mixing.
    std::memcpy(&value, digest.data(), sizeof value);
    return value;
}

TokenStore::Digest TokenStore::digest_of(std::string_view token) { return sha256_digest(token); }

TokenStore::TokenStore(const std::filesystem::path& data_dir)
    : file_(KvStore::load_or_create(data_dir / "token.db")) {
    make_private(file_.path());
    file_.for_each([this](const std::string& token, const std::string& value) {
        // An entry whose value does not decode is left out of the map and opens nothing. An
        // expired one is loaded, and is_valid turns it down by its time.
        if (auto expiry = decode_token_expiry(value)) {
            issued_.insert_or_assign(digest_of(token), *expiry);
        }
    });
    const auto device_file = data_dir / "device_token.txt";
    bool replaced_empty = false;
    device_token_ = load_device_token(device_file, replaced_empty);
    if (replaced_empty) replaced_empty_device_token_ = device_file;
    // Must follow the load: is_valid compares against this digest, not the text, so it has to
    // match the token finally chosen.
    device_digest_ = digest_of(device_token_);
}

bool TokenStore::is_valid(std::string_view token, FileTime now) const {
    const Digest digest = digest_of(token);
    {
        std::shared_lock lock(map_mutex_);
        // A token whose expiry equals now has already expired. The shared lock lets checks run
        // side by side while changes to the map wait.
        if (auto found = issued_.find(digest); found != issued_.end() && found->second > now) {
            return true;
        }
    }
    // An empty file must not turn an empty bearer into a key to the API.
    return !device_token_.empty() &&
           CRYPTO_memcmp(digest.data(), device_digest_.data(), digest.size()) == 0;
}

TokenStore::IssuedToken TokenStore::issue_token(FileTime now) {
    IssuedToken issued{new_uuid_text(), now + kIssuedTokenLifetime};
    {
        // The block ends the file lock before the map lock is taken, so token checks do not wait
        // for the disk.
        std::lock_guard lock(file_mutex_);
        file_.set(issued.token, encode_token_expiry(issued.expiry));
        if (auto saved = file_.dump(); !saved) {
            TV_WARN(kTokenStoreTarget, "cannot write {:?}: {}", file_.path().string(), saved.error().display());
        }
    }
    std::unique_lock lock(map_mutex_);
    issued_.insert_or_assign(digest_of(issued.token), issued.expiry);
    return issued;
}

void TokenStore::revoke_all_tokens() {
    {
        // The map is emptied first, so the tokens in it stop working here before the slower file
        // rewrite, and also when that rewrite fails.
        std::unique_lock lock(map_mutex_);
        issued_.clear();
    }
    std::lock_guard lock(file_mutex_);
    for (const auto& [token, value] : file_.iterate()) {
        file_.remove(token);
    }
    if (auto saved = file_.dump(); !saved) {
        TV_WARN(kTokenStoreTarget, "cannot write {:?}: {}", file_.path().string(), saved.error().display());
    }
}

void TokenStore::revoke_token(std::string_view token) {
    {
        std::unique_lock lock(map_mutex_);
        // A token missing from the map ends the call here, without a file write.
        if (issued_.erase(digest_of(token)) == 0) return;
    }
    std::lock_guard lock(file_mutex_);
    file_.remove(token);
    if (auto saved = file_.dump(); !saved) {
        TV_WARN(kTokenStoreTarget, "cannot write {:?}: {}", file_.path().string(), saved.error().display());
    }
}

VoidResult TokenStore::flush() {
    std::lock_guard lock(file_mutex_);
    return file_.dump();
}

TokenStore& token_store() {
    // A function-local static is built once, even when several threads make the first call
    // together.
    static TokenStore store(get_data_dir());
    return store;
}

void revoke_all_tokens() {
    token_store().revoke_all_tokens();
    stream_tokens().renew_key();
}

}  // namespace cloudapi::grpc_server::access
