/*
 * Converts four login records to and from MessagePack. Each encoder writes a bare array, and each
 * decoder passes a field table to decode_record, then picks the values by index. A table, its
 * encoder and its decoder therefore share one field order and must change together, or saved
 * records would be read into the wrong fields.
 */
#include "api/login_records.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/msgpack_record.hpp"
#include "util/clock.hpp"

namespace cloudapi::api {

namespace {

using nlohmann::json;

// Only kid is optional, so a record without it still decodes, with kid empty.
constexpr std::array kCloud115Fields = {
    FieldSpec{"cid", FieldKind::Text, true},
    FieldSpec{"uid", FieldKind::Text, true},
    FieldSpec{"seid", FieldKind::Text, true},
    FieldSpec{"kid", FieldKind::Text, false},
};
constexpr RecordSpec kCloud115{"LoginInfo", kCloud115Fields, 3};

// The names serve as keys when a record is stored as a map, so changing one, famili_session_secret
// included, would stop such records from matching.
constexpr std::array kCloud189Fields = {
    FieldSpec{"user_name", FieldKind::Text, true},
    FieldSpec{"password", FieldKind::OptionalText, false},
    FieldSpec{"session_key", FieldKind::Text, true},
    FieldSpec{"session_secret", FieldKind::Text, true},
    FieldSpec{"family_session_key", FieldKind::OptionalText, false},
    FieldSpec{"famili_session_secret", FieldKind::OptionalText, false},
    FieldSpec{"access_token", FieldKind::Text, true},
    FieldSpec{"refresh_token", FieldKind::Text, true},
};
constexpr RecordSpec kCloud189{"LoginInfo", kCloud189Fields, 8};

constexpr std::array kCloud115OpenFields = {
    FieldSpec{"access_token", FieldKind::Text, false},
    FieldSpec{"refresh_token", FieldKind::Text, false},
    FieldSpec{"expires", FieldKind::UInt64, false},
};
constexpr RecordSpec kCloud115Open{"LoginInfo", kCloud115OpenFields, 0};

constexpr std::array kOneDriveOldFields = {
    FieldSpec{"refresh_token", FieldKind::Text, false},
};
constexpr RecordSpec kOneDriveOld{"LoginInfoOld", kOneDriveOldFields, 0};

// Writes an absent value as nil rather than leaving it out, so the fields after it keep their
// positions in the array.
json optional_text(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

std::vector<std::uint8_t> to_bytes(const json& array) { return json::to_msgpack(array); }

// A clock set before 1970 gives 0 instead of a huge unsigned number.
std::uint64_t now_unix_seconds() {
    const auto since_epoch = clock().system_now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

std::vector<std::uint8_t> encode_login_record(const Cloud115LoginInfo& r) {
    return to_bytes(json::array({r.cid, r.uid, r.seid, r.kid}));
}

std::vector<std::uint8_t> encode_login_record(const Cloud189LoginInfo& r) {
    return to_bytes(json::array({r.user_name, optional_text(r.password), r.session_key,
                                 r.session_secret, optional_text(r.family_session_key),
                                 optional_text(r.famili_session_secret), r.access_token,
                                 r.refresh_token}));
}

std::vector<std::uint8_t> encode_login_record(const Cloud115OpenLoginInfo& r) {
    return to_bytes(json::array({r.access_token, r.refresh_token, r.expires}));
}

std::vector<std::uint8_t> encode_login_record(const OneDriveLoginInfoOld& r) {
    return to_bytes(json::array({r.refresh_token}));
}

Result<Cloud115LoginInfo> decode_cloud115_login_info(std::span<const std::uint8_t> bytes) {
    auto fields = decode_record(kCloud115, bytes);
    if (!fields) return std::unexpected(fields.error());
    auto& f = *fields;
    // The first three are dereferenced unchecked, relying on decode_record to refuse a record that
    // lacks a required field.
    return Cloud115LoginInfo{*take_text(f[0]), *take_text(f[1]), *take_text(f[2]),
                             take_text(f[3]).value_or("")};
}

Result<Cloud189LoginInfo> decode_cloud189_login_info(std::span<const std::uint8_t> bytes) {
    auto fields = decode_record(kCloud189, bytes);
    if (!fields) return std::unexpected(fields.error());
    auto& f = *fields;
    // Entries 1, 4 and 5 are passed on as optionals, so a missing password or family session stays
    // distinct from an empty string.
    return Cloud189LoginInfo{*take_text(f[0]), take_text(f[1]), *take_text(f[2]),
                             *take_text(f[3]), take_text(f[4]),  take_text(f[5]),
                             *take_text(f[6]), *take_text(f[7])};
}

Result<Cloud115OpenLoginInfo> decode_cloud115_open_login_info(
    std::span<const std::uint8_t> bytes) {
    auto fields = decode_record(kCloud115Open, bytes);
    if (!fields) return std::unexpected(fields.error());
    auto& f = *fields;
    // Null when the record has no expires. The fallback is the time of decoding, so reading the
    // same bytes twice can give records that do not compare equal.
    const auto* expires = std::get_if<std::uint64_t>(&f[2]);
    return Cloud115OpenLoginInfo{take_text(f[0]).value_or(""), take_text(f[1]).value_or(""),
                                 expires ? *expires : now_unix_seconds()};
}

Result<OneDriveLoginInfoOld> decode_onedrive_login_info_old(std::span<const std::uint8_t> bytes) {
    auto fields = decode_record(kOneDriveOld, bytes);
    if (!fields) return std::unexpected(fields.error());
    // A missing token decodes to an empty string, not an error, so callers must check for that
    // themselves.
    return OneDriveLoginInfoOld{take_text((*fields)[0]).value_or("")};
}

}  // namespace cloudapi::api
