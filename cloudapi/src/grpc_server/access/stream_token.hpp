// Tokens that playlist links carry instead of the caller's API token: each
// opens file streams below one folder only, for 30 days. A token is
//   "st1." hex(folder) "." expiry "." hex(HMAC-SHA256(key, folder "\n" expiry))
// with the folder as a normalised virtual path and the expiry in Unix
// seconds. The key lives in "stream_token.key" of the data folder (0600),
// so that saved playlists keep working across restarts; a new key revokes
// every stream token handed out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace cloudapi::grpc_server::access {

inline constexpr std::int64_t kStreamTokenLifetimeSecs = 30LL * 86'400LL;

class StreamTokenKeeper {
public:
    // Loads the key of `data_dir`; a missing or unreadable key file is
    // replaced by a new random key.
    explicit StreamTokenKeeper(std::filesystem::path data_dir);
    StreamTokenKeeper(const StreamTokenKeeper&) = delete;
    StreamTokenKeeper& operator=(const StreamTokenKeeper&) = delete;

    // A token for the streams below `folder`, valid until `now_secs` plus
    // the lifetime.
    std::string issue(std::string_view folder, std::int64_t now_secs) const;
    // Whether `token` is a stream token of the current key, not expired at
    // `now_secs`, for a folder `file` lies strictly below. Paths with a
    // ".." component never pass.
    bool opens(std::string_view token, std::string_view file, std::int64_t now_secs) const;

    // Replaces the key: every token issued so far stops working.
    void renew_key();

private:
    // Nothing while the keeper has no key.
    std::optional<std::string> mac(std::string_view folder, std::int64_t expiry) const;

    const std::filesystem::path key_path_;
    mutable std::mutex mutex_;
    std::string key_;  // guarded by mutex_
};

// Whether `text` has the form of a stream token (not whether it is valid).
bool looks_like_stream_token(std::string_view text);

// The process's keeper, built on first use from the data folder.
StreamTokenKeeper& stream_tokens();

}  // namespace cloudapi::grpc_server::access
