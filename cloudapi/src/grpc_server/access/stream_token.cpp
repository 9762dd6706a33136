/*
 * Issues and checks signed tokens that open the files below one folder until an expiry time.
 * `issue` normalises the folder and signs it together with the expiry; `opens` splits the token,
 * computes the signature again with the current key and only then compares the paths. No list of
 * issued tokens is kept, so validity rests on the key and the clock alone. The mutex guards the
 * key, which may be empty, and then no token opens.
 */
#include "grpc_server/access/stream_token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "kit/data_dir.hpp"
#include "kit/logging/logging.hpp"
#include "settings/text_file.hpp"
#include "kit/atomic_file.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::grpc_server::access {

using kit::VPath;
using kit::get_data_dir;
using kit::write_file_atomically;
using settings::read_utf8_file;

namespace {

constexpr const char* kTarget = "cloudapi::stream_token";
constexpr std::string_view kPrefix = "st1.";
constexpr std::size_t kKeyBytes = 32;
// A folder path longer than this is not carried in a link.
constexpr std::size_t kMaxFolderBytes = 4096;

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // The cast matters for bytes above 0x7F: a signed char would be negative and index outside
        // the digits.
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0F]);
    }
    return out;
}

// Accepts lower case only, the form `hex` writes; upper-case digits count as invalid.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reverses `hex`: "2f" gives 2 * 16 + 15 = 47, the character "/". Empty text gives an empty
// string, not a failure.
std::optional<std::string> unhex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

// Returns 64 hex characters for 32 random bytes, or an empty string when the generator fails;
// renew_key relies on that to tell the two apart.
std::string random_key() {
    std::array<unsigned char, kKeyBytes> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        TV_ERROR(kTarget, "no random bytes for the stream token key");
        return {};
    }
    return hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool has_climbing_part(const VPath& path) {
    for (const auto& part : path.components()) {
        if (part == "..") return true;
    }
    return false;
}

struct TokenParts {
    std::string folder;
    std::int64_t expiry = 0;
    std::string mac;
};

// Checks the form only, not the signature. Hex text holds no dot, so the first dot after the
// prefix ends the folder: "st1.2f61.1700.ab" gives folder "/a", expiry 1700 and mac "ab".
std::optional<TokenParts> split_token(std::string_view token) {
    if (!token.starts_with(kPrefix)) return std::nullopt;
    token.remove_prefix(kPrefix.size());
    const std::size_t first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const std::size_t second = token.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto folder = unhex(token.substr(0, first));
    const std::string_view expiry_text = token.substr(first + 1, second - first - 1);
    TokenParts parts;
    const char* expiry_end = expiry_text.data() + expiry_text.size();
    const auto [end, error] = std::from_chars(expiry_text.data(), expiry_end, parts.expiry);
    // Comparing `end` refuses trailing characters such as "1700x", which from_chars alone would
    // accept as 1700.
    if (!folder || error != std::errc{} || end != expiry_end) return std::nullopt;
    parts.folder = std::move(*folder);
    parts.mac = std::string(token.substr(second + 1));
    return parts;
}

}  // namespace

StreamTokenKeeper::StreamTokenKeeper(std::filesystem::path data_dir)
    : key_path_(std::move(data_dir) / "stream_token.key") {
    // The file must hold exactly 64 lower-case hex characters. Anything else is treated like a
    // missing key and replaced, which voids the tokens signed with the earlier key.
    if (auto text = read_utf8_file(key_path_); text && text->size() == kKeyBytes * 2 && unhex(*text)) {
        key_ = std::move(*text);
        return;
    }
    renew_key();
}

std::optional<std::string> StreamTokenKeeper::mac(std::string_view folder, std::int64_t expiry) const {
    std::string message(folder);
    // The expiry is all that follows the last line break, so two different pairs of folder and
    // expiry cannot give the same message, even if a folder name contains a line break.
    message += '\n';
    message += std::to_string(expiry);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    std::lock_guard lock(mutex_);
    if (key_.empty()) return std::nullopt;
    // The key goes in as its 64 hex characters, not as the 32 bytes they stand for; decoding it
    // first would invalidate the existing tokens.
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(), &length);
    return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

std::string StreamTokenKeeper::issue(std::string_view folder, std::int64_t now_secs) const {
    const std::string normal = VPath(folder).str();
    const std::int64_t expiry = now_secs + kStreamTokenLifetimeSecs;
    // Without a key the token ends in an empty mac. It never opens anything, not even after a
    // later renewal, because the lengths differ.
    return std::string(kPrefix) + hex(normal) + "." + std::to_string(expiry) + "." +
           mac(normal, expiry).value_or(std::string());
}

bool StreamTokenKeeper::opens(std::string_view token, std::string_view file, std::int64_t now_secs) const {
    auto parts = split_token(token);
    // A token is already expired in the very second of its expiry.
    if (!parts || parts->folder.size() > kMaxFolderBytes || parts->expiry <= now_secs) return false;
    const auto expected = mac(parts->folder, parts->expiry);
    // The lengths must be compared first, since CRYPTO_memcmp reads the given number of bytes from
    // both sides. Its running time does not depend on where the bytes differ.
    if (!expected || expected->size() != parts->mac.size() ||
        CRYPTO_memcmp(expected->data(), parts->mac.data(), expected->size()) != 0) {
        return false;
    }
    const VPath folder(parts->folder);
    const VPath target(file);
    if (has_climbing_part(folder) || has_climbing_part(target)) return false;
    // The folder itself does not pass: a token for "/a" opens "/a/b" but not "/a".
    return target != folder && target.starts_with(folder);
}

void StreamTokenKeeper::renew_key() {
    std::string key = random_key();
    // Without a key no stream token opens anything.
    if (key.empty()) {
        // The old key is dropped as well, so a renewal revokes the earlier tokens even when no new
        // key can be made.
        std::lock_guard lock(mutex_);
        key_.clear();
        return;
    }
    // A failed write is only logged: the new key still takes effect in this process, but tokens
    // signed with it may stop working after a restart.
    if (auto written = write_file_atomically(key_path_, key); !written) {
        TV_WARN(kTarget, "cannot write {:?}: {}", key_path_.string(), written.error().display());
    }
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
}

bool looks_like_stream_token(std::string_view text) { return text.starts_with(kPrefix); }

StreamTokenKeeper& stream_tokens() {
    static StreamTokenKeeper keeper(get_data_dir());
    return keeper;
}

}  // namespace cloudapi::grpc_server::access
