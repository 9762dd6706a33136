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

using namespace cloudapi::api::aliyundrive;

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
        const cloudapi::CoreError error = cloudapi::api::aliyundrive_failure_error(status, std::string(text));
        if (!cloudapi::is_valid_utf8(error.display())) std::abort();
    }
    return 0;
}
