// The replies of the 189 Cloud QR sign-in: the PC login page with the
// sign-in parameters, the QR code, the scan state and the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "storages/login_records.hpp"
#include "kit/core_error.hpp"

namespace cloudapi::storages::api189 {

using kit::Result;

struct PageParams {
    std::string param_id;
    std::string req_id;
    std::string lt;
};

struct QrCode {
    std::string uuid;
    std::string encryuuid;
};

struct ScanState {
    std::int32_t status = 0;
    std::optional<std::string> redirect_url;
};

// InvalidData naming the first parameter the page lacks, or a reqId or lt
// that is not visible ASCII (both travel as header values).
Result<PageParams> scrape_login_page(const std::string& page);
// The three JSON replies; InvalidJsonString with a redacted excerpt of the
// body when a required member is missing or of the wrong kind.
Result<QrCode> read_qr_code(const std::string& body);
Result<ScanState> read_scan_state(const std::string& body);
Result<Cloud189LoginInfo> read_session(const std::string& body);

}  // namespace cloudapi::storages::api189
