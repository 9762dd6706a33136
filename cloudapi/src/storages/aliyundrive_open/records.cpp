/*
 * Turns parsed JSON values into the typed records of records.hpp, one specialization of
 * read_record per record. parse_reply checks the text first and then picks the specialization by
 * its type argument. Apart from AnyJson, a reader wraps the value in a Fields, pulls its fields
 * one after another and leaves through finish, which yields either the record or the failure met
 * on the way. Since a record may also come as an array, the order of these calls is part of the
 * format: swapping two of them changes what an array reply means. Records that hold other records
 * call read_record again for the inner value.
 */
#include "storages/aliyundrive_open/records.hpp"

#include <utility>

#include "storages/aliyundrive_open/record_fields.hpp"

namespace cloudapi::storages::aliyundrive_open {

using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::make_error;
using kit::record_field;

template <>
Result<UserInfo> read_record<UserInfo>(const OrderedJson& value) {
    Fields f(value);
    UserInfo r;
    r.id = f.required<std::string>("id");
    r.name = f.required<std::string>("name");
    // An optional field still has its place in the order: ["u1", "Ann", null] reads as id u1, name
    // Ann and no phone.
    r.phone = f.optional<std::string>("phone");
    return f.finish(std::move(r));
}

template <>
Result<GetDriveInfoResult> read_record<GetDriveInfoResult>(const OrderedJson& value) {
    Fields f(value);
    GetDriveInfoResult r;
    r.default_drive_id = f.required<std::string>("default_drive_id");
    r.resource_drive_id = f.optional<std::string>("resource_drive_id");
    r.backup_drive_id = f.optional<std::string>("backup_drive_id");
    return f.finish(std::move(r));
}

template <>
Result<QRCodeResult> read_record<QRCodeResult>(const OrderedJson& value) {
    Fields f(value);
    QRCodeResult r;
    // The key must match the reply's own spelling, camel case here and snake case in most other
    // records; the member name plays no part in the lookup.
    r.qr_code_url = f.required<std::string>("qrCodeUrl");
    r.sid = f.required<std::string>("sid");
    return f.finish(std::move(r));
}

template <>
Result<QRProgressStatus> read_record<QRProgressStatus>(const OrderedJson& value) {
    Fields f(value);
    QRProgressStatus r;
    r.status = f.required<std::string>("status");
    // Optional because a status reply may come without a code; the QR sign-in itself insists on
    // one once the status is LoginSuccess.
    r.auth_code = f.optional<std::string>("authCode");
    return f.finish(std::move(r));
}

template <>
Result<RefreshTokenResult> read_record<RefreshTokenResult>(const OrderedJson& value) {
    Fields f(value);
    RefreshTokenResult r;
    r.token_type = f.required<std::string>("token_type");
    r.access_token = f.required<std::string>("access_token");
    r.refresh_token = f.required<std::string>("refresh_token");
    r.expires_in = f.required<std::uint64_t>("expires_in");
    return f.finish(std::move(r));
}

template <>
Result<CommonError> read_record<CommonError>(const OrderedJson& value) {
    Fields f(value);
    CommonError r;
    // Both fields are required, so a body such as {"code": "X"} does not count as a platform error
    // and aliyundrive_failure_error falls back to its PermissionDenied text.
    r.code = f.required<std::string>("code");
    r.message = f.required<std::string>("message");
    return f.finish(std::move(r));
}

template <>
Result<FileDownloadURLResult> read_record<FileDownloadURLResult>(const OrderedJson& value) {
    Fields f(value);
    FileDownloadURLResult r;
    r.url = f.required<std::string>("url");
    r.expiration = f.required<std::string>("expiration");
    r.method = f.required<std::string>("method");
    return f.finish(std::move(r));
}

template <>
Result<CreateFolderResult> read_record<CreateFolderResult>(const OrderedJson& value) {
    Fields f(value);
    CreateFolderResult r;
    r.parent_file_id = f.required<std::string>("parent_file_id");
    r.type = f.required<std::string>("type");
    r.file_id = f.required<std::string>("file_id");
    r.drive_id = f.required<std::string>("drive_id");
    r.file_name = f.required<std::string>("file_name");
    return f.finish(std::move(r));
}

template <>
Result<VipInfo> read_record<VipInfo>(const OrderedJson& value) {
    Fields f(value);
    VipInfo r;
    r.identity = f.required<std::string>("identity");
    r.level = f.optional<std::string>("level");
    r.expire = f.required<std::uint64_t>("expire");
    r.third_party_vip = f.optional<bool>("thirdPartyVip");
    r.third_party_vip_expire = f.optional<std::uint64_t>("thirdPartyVipExpire");
    return f.finish(std::move(r));
}

// Must stay above the UserRightsInfo reader: C++ demands that a specialization is declared before
// the first use that would instantiate it. The same holds for FileItem and ListFileResult.
template <>
Result<DriveSpaceInfo> read_record<DriveSpaceInfo>(const OrderedJson& value) {
    Fields f(value);
    DriveSpaceInfo r;
    r.used_size = f.required<std::int64_t>("used_size");
    r.total_size = f.required<std::int64_t>("total_size");
    return f.finish(std::move(r));
}

template <>
Result<UserRightsInfo> read_record<UserRightsInfo>(const OrderedJson& value) {
    Fields f(value);
    UserRightsInfo r;
    // A nested record is fetched by hand, so its place in the array form has to be claimed
    // explicitly. For [[10, 100]] the lookup finds the inner array [10, 100], which a Fields of
    // its own then reads as used_size 10 and total_size 100.
    const std::size_t index = f.take_index();
    if (!f.failed()) {
        const OrderedJson* inner = record_field(value, "personal_space_info", index);
        if (!inner) {
            f.set_error(make_error(ErrorKind::JsonError, "missing field personal_space_info"));
        } else if (auto space = read_record<DriveSpaceInfo>(*inner); !space) {
            // The inner reader's error is passed on unchanged, so it does not say that it arose
            // inside personal_space_info.
            f.set_error(space.error());
        } else {
            r.personal_space_info = *space;
        }
    }
    return f.finish(std::move(r));
}

template <>
Result<FileDetailPropertiesResult> read_record<FileDetailPropertiesResult>(const OrderedJson& value) {
    Fields f(value);
    FileDetailPropertiesResult r;
    r.file_id = f.required<std::string>("file_id");
    r.drive_id = f.required<std::string>("drive_id");
    r.name_path = f.required<std::string>("name_path");
    return f.finish(std::move(r));
}

template <>
Result<FileItem> read_record<FileItem>(const OrderedJson& value) {
    Fields f(value);
    FileItem r;
    // These reads follow the member order of FileItem. parent_file_id is required although
    // optional fields surround it; as the twentieth read it has to stay there for the array form.
    r.drive_id = f.required<std::string>("drive_id");
    r.domain_id = f.optional<std::string>("domain_id");
    r.file_id = f.required<std::string>("file_id");
    r.share_id = f.optional<std::string>("share_id");
    r.name = f.required<std::string>("name");
    r.type = f.required<std::string>("type");
    r.created_at = f.required<std::string>("created_at");
    r.updated_at = f.required<std::string>("updated_at");
    r.file_extension = f.optional<std::string>("file_extension");
    // An absent size stays empty rather than becoming 0, so callers can tell an unknown size from
    // an empty file.
    r.size = f.optional<std::uint64_t>("size");
    r.download_url = f.optional<std::string>("download_url");
    r.url = f.optional<std::string>("url");
    r.thumbnail = f.optional<std::string>("thumbnail");
    r.starred = f.optional<bool>("starred");
    r.hidden = f.optional<bool>("hidden");
    r.shared = f.optional<bool>("shared");
    r.status = f.optional<std::string>("status");
    r.content_hash = f.optional<std::string>("content_hash");
    r.content_hash_name = f.optional<std::string>("content_hash_name");
    r.parent_file_id = f.required<std::string>("parent_file_id");
    r.category = f.optional<std::string>("category");
    r.encrypt_mode = f.optional<std::string>("encrypt_mode");
    r.punish_flag = f.optional<std::uint8_t>("punish_flag");
    return f.finish(std::move(r));
}

template <>
Result<ListFileResult> read_record<ListFileResult>(const OrderedJson& value) {
    Fields f(value);
    ListFileResult r;
    // Claimed before next_marker is read, which makes items the first value of the array form and
    // next_marker the second.
    const std::size_t items_index = f.take_index();
    if (!f.failed()) {
        const OrderedJson* items = record_field(value, "items", items_index);
        if (!items) {
            f.set_error(make_error(ErrorKind::JsonError, "missing field items"));
        } else if (!items->is_array()) {
            f.set_error(make_error(ErrorKind::JsonError, "items is not an array"));
        } else {
            // The array's size is known here, so the vector allocates once instead of growing
            // while the items are moved in.
            r.items.reserve(items->size());
            for (const auto& item : *items) {
                auto record = read_record<FileItem>(item);
                if (!record) {
                    // One unreadable item fails the whole list. If the third of 100 items is bad,
                    // two are already in r.items, but the caller gets the error and not a
                    // shortened list that looks complete.
                    f.set_error(record.error());
                    break;
                }
                r.items.push_back(std::move(*record));
            }
        }
    }
    // Required on every page: a reply with good items but an absent or null next_marker still
    // fails.
    r.next_marker = f.required<std::string>("next_marker");
    return f.finish(std::move(r));
}

template <>
Result<AnyJson> read_record<AnyJson>(const OrderedJson&) {
    // The value is ignored, so this reader cannot fail; text that is not well-formed JSON has
    // already been turned away in parse_reply.
    return AnyJson{};
}

}  // namespace cloudapi::storages::aliyundrive_open
