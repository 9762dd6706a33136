// The Aliyun open storage's reply readers, fed a reply body as the storage
// gets it: every record (account, drive, sign-in, tokens, errors, files
// and listings, download addresses, upload records), the saved upload
// token (which must write and read back when it reads), the object
// store's XML refusal of a part, the RFC 3339 times records carry, and the
// request core's error for a refused request (its text must be UTF-8).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storages/aliyundrive_open/records.hpp"
#include "storages/aliyundrive_open/request_failure.hpp"
#include "storages/aliyundrive_open/rfc3339.hpp"
#include "storages/aliyundrive_open/upload_records.hpp"
#include "kit/utf8.hpp"

namespace {

using cloudapi::storages::aliyundrive_open::parse_reply;

using namespace cloudapi::storages::aliyundrive_open;
using cloudapi::storages::aliyundrive_open::AnyJson;
using cloudapi::storages::aliyundrive_open::CommonError;
using cloudapi::storages::aliyundrive_open::CreateFileResult;
using cloudapi::storages::aliyundrive_open::CreateFolderResult;
using cloudapi::storages::aliyundrive_open::DriveSpaceInfo;
using cloudapi::storages::aliyundrive_open::FileDetailPropertiesResult;
using cloudapi::storages::aliyundrive_open::FileDownloadURLResult;
using cloudapi::storages::aliyundrive_open::FileItem;
using cloudapi::storages::aliyundrive_open::FilePartInfo;
using cloudapi::storages::aliyundrive_open::FilePartUrlResult;
using cloudapi::storages::aliyundrive_open::GetDriveInfoResult;
using cloudapi::storages::aliyundrive_open::ListFileResult;
using cloudapi::storages::aliyundrive_open::ListUploadedPartsResult;
using cloudapi::storages::aliyundrive_open::QRCodeResult;
using cloudapi::storages::aliyundrive_open::QRProgressStatus;
using cloudapi::storages::aliyundrive_open::RefreshTokenResult;
using cloudapi::storages::aliyundrive_open::UploadedPart;
using cloudapi::storages::aliyundrive_open::UserInfo;
using cloudapi::storages::aliyundrive_open::UserRightsInfo;
using cloudapi::storages::aliyundrive_open::VipInfo;
using cloudapi::storages::aliyundrive_open::decode_upload_token;
using cloudapi::storages::aliyundrive_open::encode_upload_token;
using cloudapi::storages::aliyundrive_open::parse_part_upload_error;
using cloudapi::storages::aliyundrive_open::parse_rfc3339;

template <class... Records>
void read_each(std::string_view text) {
    ((void)parse_reply<Records>(text), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    read_each<UserInfo, GetDriveInfoResult, QRCodeResult, QRProgressStatus, RefreshTokenResult, CommonError,
              FileDownloadURLResult, CreateFolderResult, VipInfo, DriveSpaceInfo, UserRightsInfo,
              FileDetailPropertiesResult, FileItem, ListFileResult, AnyJson, FilePartInfo, CreateFileResult,
              UploadedPart, ListUploadedPartsResult, FilePartUrlResult>(text);
    if (auto token = decode_upload_token(text)) {
        auto written = encode_upload_token(*token);
        if (!written || !decode_upload_token(*written)) std::abort();
    }
    (void)parse_part_upload_error(text);
    (void)parse_rfc3339(text);
    for (const std::uint16_t status : {400, 403, 404, 409}) {
        const cloudapi::kit::CoreError error = cloudapi::storages::aliyundrive_open::aliyundrive_failure_error(status, std::string(text));
        if (!cloudapi::kit::is_valid_utf8(error.display())) std::abort();
    }
    return 0;
}
