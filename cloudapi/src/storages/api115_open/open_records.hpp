// The reply records of the 115 open platform's sign-in, token, account and
// folder requests. Each reader reads one JSON value by the shared 115
// reading rules (api115_common/record_reader.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storages/api115_common/file_list.hpp"
#include "kit/core_error.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::storages::api115_open {

using kit::OrderedJson;
using kit::Result;

// The platform's token triple: the data of a token exchange or a refresh,
// and what the token relay is given.
struct DeviceCodeToTokenData {
    std::string access_token;
    std::string refresh_token;
    // Seconds from now.
    std::uint64_t expires_in = 0;

    bool operator==(const DeviceCodeToTokenData&) const = default;
};
Result<DeviceCodeToTokenData> read_device_code_to_token_data(const OrderedJson& value);

// The token relay's answer to a reload.
struct GetAccessTokenResult {
    std::string access_token;
    std::uint64_t expires_in = 0;
};
Result<GetAccessTokenResult> read_get_access_token_result(const OrderedJson& value);

struct SpaceFigure {
    double size = 0.0;
    std::optional<std::string> size_format;
};

struct UserInfo {
    std::uint64_t user_id = 0;
    std::optional<std::string> user_name;
    SpaceFigure all_total;
    SpaceFigure all_remain;
    SpaceFigure all_use;
    std::string level_name;
    // Seconds since 1970.
    std::uint64_t expire = 0;
};
Result<UserInfo> read_user_info(const OrderedJson& value);

// One page of a folder listing.
struct FileList {
    std::vector<api115_common::FileListInfo> data;
    std::uint64_t count = 0;
    bool state = false;
    std::optional<std::uint64_t> cid;
    std::optional<std::string> message;
};
Result<FileList> read_file_list(const OrderedJson& value);

struct CreateFolderResult {
    std::string file_id;
    std::string file_name;
};
Result<CreateFolderResult> read_create_folder_result(const OrderedJson& value);

struct PathItem {
    std::uint64_t file_id = 0;
    std::string file_name;
};

struct FolderDetailProperties {
    std::uint64_t count = 0;
    std::string size;
    std::uint64_t folder_count = 0;
    std::string is_mark;
    std::optional<std::vector<PathItem>> paths;
};
Result<FolderDetailProperties> read_folder_detail_properties(const OrderedJson& value);

// The device-code answer of the QR sign-in.
struct AuthDeviceCodeData {
    std::string uid;
    std::uint64_t time = 0;
    std::string qrcode;
    std::string sign;
};
struct AuthDeviceCodeResult {
    std::optional<AuthDeviceCodeData> data;
};
Result<AuthDeviceCodeResult> read_auth_device_code_result(const OrderedJson& value);

// The QR status answer: no data while nothing has happened.
struct QrCodeStatusData {
    std::optional<std::string> msg;
    std::int32_t status = 0;
};
struct QrCodeStatus {
    std::optional<QrCodeStatusData> data;
};
Result<QrCodeStatus> read_qr_code_status(const OrderedJson& value);

}  // namespace cloudapi::storages::api115_open
