// The bearer tokens the API accepts: tokens issued by GetToken, kept in
// "token.db" so that they survive restarts, and the one device token of
// "device_token.txt" that a program with access to the data folder can read.
//
// "token.db" is a key-value store file: key the token as issued, value its
// expiry as 8 bytes of little-endian seconds since 1970 and 4 bytes of
// little-endian nanoseconds. Both files are private to the user (0600): each
// holds tokens in clear, which the device token makes unavoidable.
//
// Tokens are looked up by their SHA-256 digest and the device token is
// compared digest to digest with a constant-time comparison, so the time a
// check takes tells nothing about how close a guess came.
//
// Lock order: the map lock and the file lock are never held together.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kit/core_error.hpp"
#include "settings/kv_store.hpp"
#include "kit/filetime.hpp"

namespace cloudapi::grpc_server::access {

using kit::FileTime;
using kit::VoidResult;
using kit::filetime_now;
using kit::kFileTimeTicksPerSecond;
using settings::KvStore;

// 36,500 days in FILETIME ticks: the lifetime of an issued token.
inline constexpr FileTime kIssuedTokenLifetime = 36'500ULL * 86'400ULL * kFileTimeTicksPerSecond;

// The 12-byte value of a "token.db" entry for `expiry`.
std::string encode_token_expiry(FileTime expiry);
// The expiry of a "token.db" value: nothing when it is shorter than 12 bytes
// or its time lies beyond the FILETIME range. Bytes after the 12th are ignored.
std::optional<FileTime> decode_token_expiry(std::string_view value);

class TokenStore {
public:
    // Loads "token.db" and "device_token.txt" of `data_dir`; a missing,
    // unreadable or empty device token file is replaced by a new random
    // token.
    explicit TokenStore(const std::filesystem::path& data_dir);
    TokenStore(const TokenStore&) = delete;
    TokenStore& operator=(const TokenStore&) = delete;

    // True for an issued token whose expiry lies after `now`, and for the
    // device token unless that is empty.
    bool is_valid(std::string_view token, FileTime now) const;
    bool is_valid(std::string_view token) const { return is_valid(token, filetime_now()); }

    struct IssuedToken {
        std::string token;
        FileTime expiry = 0;
    };
    // A new random token valid for kIssuedTokenLifetime from `now`, written
    // to "token.db" (a failed write is logged; the token still works in this
    // process and reaches the file with the next successful write).
    IssuedToken issue_token(FileTime now);
    IssuedToken issue_token() { return issue_token(filetime_now()); }

    // Forgets every issued token and empties "token.db"; the device token
    // stays valid.
    void revoke_all_tokens();

    // Forgets one issued token and removes it from "token.db"; the device
    // token and unknown texts change nothing.
    void revoke_token(std::string_view token);

    // Writes "token.db" as it stands (for the shutdown).
    VoidResult flush();

    const std::string& device_token() const { return device_token_; }

    // The device token file when it was found empty and got a new token:
    // start-up says so once the log levels of the settings are known.
    const std::optional<std::filesystem::path>& replaced_empty_device_token() const {
        return replaced_empty_device_token_;
    }

private:
    using Digest = std::array<unsigned char, 32>;
    struct DigestHash {
        std::size_t operator()(const Digest& digest) const noexcept;
    };
    static Digest digest_of(std::string_view token);

    std::string device_token_;
    Digest device_digest_{};
    std::optional<std::filesystem::path> replaced_empty_device_token_;
    mutable std::shared_mutex map_mutex_;
    std::unordered_map<Digest, FileTime, DigestHash> issued_;  // guarded by map_mutex_
    std::mutex file_mutex_;  // serialises changes and writes of file_
    KvStore file_;
};

// The process's store, built on first use from the data folder.
TokenStore& token_store();

// token_store().revoke_all_tokens(), and a new stream token key, so that
// playlist links stop working with the API's tokens.
void revoke_all_tokens();

}  // namespace cloudapi::grpc_server::access
