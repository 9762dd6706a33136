/*
 * Turns saved login bytes into typed login structs, with one reader for each kind of record. A
 * constant table lists a record's fields; read_with gives it to decode_record and, on success,
 * passes the decoded slots to a small lambda that builds the struct by position. Table rows,
 * lambda indices and the element order of array records therefore have to agree. Three readers try
 * a current table first and then an older one on the same bytes. The accessors move strings and
 * byte vectors out of the slots, so each slot is read once.
 */
#include "storages/login_records.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "storages/msgpack_record.hpp"
#include "kit/clock.hpp"

namespace cloudapi::storages {

using kit::Result;
using kit::clock;

namespace {

using enum FieldKind;
using enum Missing;

// Both fields are required, so an array holding just the token fails here with "invalid length 1"
// and is left to the older table.
constexpr std::array kOneDriveFields = {
    FieldSpec{"refresh_token", Text, Required},
    FieldSpec{"refresh_token_expires", Number, Required},
};
constexpr std::array kRefreshTokenFields = {
    FieldSpec{"refresh_token", Text, Default},
};
constexpr std::array kGoogleDriveFields = {
    FieldSpec{"refresh_token", Text, Default},
    FieldSpec{"client_id", OptionalText, Optional},
    FieldSpec{"client_secret", OptionalText, Optional},
};
constexpr std::array k189Fields = {
    FieldSpec{"user_name", Text, Required},
    FieldSpec{"password", OptionalText, Optional},
    FieldSpec{"session_key", Text, Required},
    FieldSpec{"session_secret", Text, Required},
    FieldSpec{"family_session_key", OptionalText, Optional},
    FieldSpec{"famili_session_secret", OptionalText, Optional},
    FieldSpec{"access_token", Text, Required},
    FieldSpec{"refresh_token", Text, Required},
};
// These are the first four rows of k189Fields in the same order.
constexpr std::array k189OldFields = {
    FieldSpec{"user_name", Text, Required},
    FieldSpec{"password", OptionalText, Optional},
    FieldSpec{"session_key", Text, Required},
    FieldSpec{"session_secret", Text, Required},
};
// An empty array fails with "invalid length 1", not 0: position 0 may take its default, and
// default_drive_id at position 1 is the first that may not.
constexpr std::array kAliyunDriveFields = {
    FieldSpec{"refresh_token", Text, Default},
    FieldSpec{"default_drive_id", Text, Required},
    FieldSpec{"expires", Number, Default},
    FieldSpec{"refresh_token_expires", Number, Default},
};
constexpr std::array k123Fields = {
    FieldSpec{"access_token", Text, Default},
    FieldSpec{"refresh_token", Text, Default},
    FieldSpec{"expires", Number, Default},
};
// The refresh token comes first here but second in k123Fields. Both tokens are Text, so swapping
// the rows without the lambda's indices would exchange the tokens of map records without any
// error.
constexpr std::array kTokenFields = {
    FieldSpec{"refresh_token", Text, Default},
    FieldSpec{"access_token", Text, Default},
    FieldSpec{"expires_in", Number, Default},
};
constexpr std::array kXunleiFields = {
    FieldSpec{"refresh_token", Text, Default},
    FieldSpec{"expires", Number, Default},
};
constexpr std::array kXunleiOpenFields = {
    FieldSpec{"refresh_token", Text, Required},
    FieldSpec{"access_token", Text, Required},
    FieldSpec{"expires", Number, Required},
};
// Only kid may be missing: a three-element array gives an empty kid, while a two-element one fails
// at seid with "invalid length 2".
constexpr std::array k115Fields = {
    FieldSpec{"cid", ByteString, Required},
    FieldSpec{"uid", Text, Required},
    FieldSpec{"seid", ByteString, Required},
    FieldSpec{"kid", ByteString, Default},
};
constexpr std::array k115OpenFields = {
    FieldSpec{"access_token", Text, Default},
    FieldSpec{"refresh_token", Text, Default},
    FieldSpec{"expires", Number, Default},
};

// The name serves the failure texts, as in "expected struct LoginInfo with 2 elements"; it plays
// no part in telling the two forms apart.
constexpr RecordSpec current(std::span<const FieldSpec> fields) { return {"LoginInfo", fields}; }
constexpr RecordSpec older(std::span<const FieldSpec> fields) { return {"LoginInfoOld", fields}; }

// Field accessors after a successful decode_record: a missing field (only
// possible where the table allows it) takes its default or stays absent.
std::string text(FieldValue& value) {
    if (auto* t = std::get_if<std::string>(&value)) return std::move(*t);
    return {};
}

// A stored nil and a missing field both give nullopt, while a stored empty string gives a present
// but empty value.
std::optional<std::string> optional_text(FieldValue& value) {
    if (auto* t = std::get_if<std::string>(&value)) return std::move(*t);
    return std::nullopt;
}

// Decoding refuses nil and negative numbers for a Number field, so a slot without a number means
// the field was missing. For a Required number the clock is never reached.
std::uint64_t number_or_now(const FieldValue& value) {
    if (const auto* n = std::get_if<std::uint64_t>(&value)) return *n;
    return current_unix_seconds();
}

std::vector<std::uint8_t> byte_string(FieldValue& value) {
    if (auto* b = std::get_if<std::vector<std::uint8_t>>(&value)) return std::move(*b);
    return {};
}

// The result type follows from what build returns. build runs only after the whole record decoded,
// and there is then a slot for every table row, even for missing fields, so indexing by row is in
// range. The slots are passed as mutable for the accessors to move from.
template <class Build>
auto read_with(const RecordSpec& spec, RecordBytes bytes, Build build)
    -> Result<decltype(build(std::declval<std::vector<FieldValue>&>()))> {
    auto fields = decode_record(spec, bytes);
    if (!fields) return std::unexpected(std::move(fields.error()));
    return build(*fields);
}

}  // namespace

std::uint64_t current_unix_seconds() {
    const auto since_epoch = clock().system_now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // Without the check a time before 1970 would wrap in the unsigned cast: -1 would become
    // 18446744073709551615, an expiry that never comes.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The single field has a default, so an empty map or array reads successfully as an empty token.
Result<RefreshTokenLoginInfo> read_refresh_token_login_info(RecordBytes bytes) {
    return read_with(older(kRefreshTokenFields), bytes,
                     [](auto& f) { return RefreshTokenLoginInfo{text(f[0])}; });
}

Result<OneDriveLoginInfo> read_onedrive_login_info(RecordBytes bytes) {
    auto record = read_with(current(kOneDriveFields), bytes, [](auto& f) {
        return OneDriveLoginInfo{text(f[0]), number_or_now(f[1])};
    });
    if (record) return record;
    // The second read starts again at the first byte, as each decode has its own position. The
    // first failure is dropped.
    auto old = read_refresh_token_login_info(bytes);
    if (!old) return std::unexpected(std::move(old.error()));
    return OneDriveLoginInfo{std::move(old->refresh_token), current_unix_seconds()};
}

Result<GoogleDriveLoginInfo> read_google_drive_login_info(RecordBytes bytes) {
    // A map with just refresh_token already reads here, with both client fields absent. A
    // one-element array does not, since Optional fields cannot be cut off the end of an array, and
    // goes on to the older table.
    auto record = read_with(current(kGoogleDriveFields), bytes, [](auto& f) {
        return GoogleDriveLoginInfo{text(f[0]), optional_text(f[1]), optional_text(f[2])};
    });
    if (record) return record;
    auto old = read_refresh_token_login_info(bytes);
    if (!old) return std::unexpected(std::move(old.error()));
    return GoogleDriveLoginInfo{std::move(old->refresh_token), std::nullopt, std::nullopt};
}

Result<Cloud189LoginInfoOld> read_189_login_info_old(RecordBytes bytes) {
    return read_with(older(k189OldFields), bytes, [](auto& f) {
        return Cloud189LoginInfoOld{text(f[0]), optional_text(f[1]), text(f[2]), text(f[3])};
    });
}

// A four-element array fails the current table at position 4, family_session_key, and then reads
// as the older record. A map with the older four fields gets there because access_token is
// missing.
Result<Cloud189LoginInfo> read_189_login_info(RecordBytes bytes) {
    auto record = read_with(current(k189Fields), bytes, [](auto& f) {
        return Cloud189LoginInfo{text(f[0]),          optional_text(f[1]), text(f[2]),
                                 text(f[3]),          optional_text(f[4]), optional_text(f[5]),
                                 text(f[6]),          text(f[7])};
    });
    if (record) return record;
    auto old = read_189_login_info_old(bytes);
    if (!old) return std::unexpected(std::move(old.error()));
    return Cloud189LoginInfo{std::move(old->user_name), std::move(old->password),
                             std::move(old->session_key), std::move(old->session_secret),
                             std::nullopt, std::nullopt, "", ""};
}

Result<AliyunDriveLoginInfo> read_aliyundrive_login_info(RecordBytes bytes) {
    return read_with(current(kAliyunDriveFields), bytes, [](auto& f) {
        return AliyunDriveLoginInfo{text(f[0]), text(f[1]), number_or_now(f[2]),
                                    number_or_now(f[3])};
    });
}

Result<Cloud123LoginInfo> read_123_login_info(RecordBytes bytes) {
    return read_with(current(k123Fields), bytes, [](auto& f) {
        return Cloud123LoginInfo{text(f[0]), text(f[1]), number_or_now(f[2])};
    });
}

Result<TokenLoginInfo> read_token_login_info(RecordBytes bytes) {
    return read_with(current(kTokenFields), bytes, [](auto& f) {
        return TokenLoginInfo{text(f[0]), text(f[1]), number_or_now(f[2])};
    });
}

Result<XunleiLoginInfo> read_xunlei_login_info(RecordBytes bytes) {
    return read_with(current(kXunleiFields), bytes,
                     [](auto& f) { return XunleiLoginInfo{text(f[0]), number_or_now(f[1])}; });
}

Result<XunleiOpenLoginInfo> read_xunlei_open_login_info(RecordBytes bytes) {
    return read_with(current(kXunleiOpenFields), bytes, [](auto& f) {
        return XunleiOpenLoginInfo{text(f[0]), text(f[1]), number_or_now(f[2])};
    });
}

Result<Cloud115LoginInfo> read_115_login_info(RecordBytes bytes) {
    // uid is read as text and the other three as raw bytes, which a record may hold as a bin or as
    // an array of integers from 0 to 255.
    return read_with(current(k115Fields), bytes, [](auto& f) {
        return Cloud115LoginInfo{byte_string(f[0]), text(f[1]), byte_string(f[2]),
                                 byte_string(f[3])};
    });
}

Result<Cloud115OpenLoginInfo> read_115open_login_info(RecordBytes bytes) {
    return read_with(current(k115OpenFields), bytes, [](auto& f) {
        return Cloud115OpenLoginInfo{text(f[0]), text(f[1]), number_or_now(f[2])};
    });
}

}  // namespace cloudapi::storages
