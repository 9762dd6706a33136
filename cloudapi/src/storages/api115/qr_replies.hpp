// The replies of the 115 web QR-code sign-in: the QR token, the scan status
// polls and the login, each an envelope {"state", "code", "message",
// "data"} whose members are read strictly (unknown members fail). A body
// that is not JSON fails with JsonError "not json".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/core_error.hpp"

namespace cloudapi::storages::api115 {

using kit::Result;

template <class T>
struct Cloud115Response {
    std::int64_t state = 0;
    std::optional<std::int64_t> code;
    std::optional<std::string> message;
    std::optional<T> data;
};

struct QrTokenData {
    std::string uid;
    std::uint64_t time = 0;
    std::string sign;
    std::optional<std::string> qrcode;
};

struct QrScanData {
    std::optional<std::string> msg;
    std::optional<std::int32_t> status;
    std::optional<std::string> version;
};

struct QrLoginData {
    std::uint64_t user_id = 0;
    std::string user_name;
};

Result<Cloud115Response<QrTokenData>> parse_qr_token_reply(std::string_view body);
Result<Cloud115Response<QrScanData>> parse_qr_scan_reply(std::string_view body);
Result<Cloud115Response<QrLoginData>> parse_qr_login_reply(std::string_view body);

}  // namespace cloudapi::storages::api115
