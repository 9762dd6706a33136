// The strict JSON readers: the bare reader, and every record read from a
// file or a peer: system settings, the cloud-account registry (strict and
// lenient), the saved sign-in, the account service's replies (sign-in
// token and refusal, device login, account status, user record, online
// devices), and the backup configuration and running status. A settings file that reads must also
// write and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "accounts/account_status.hpp"
#include "accounts/cloud_api_records.hpp"
#include "accounts/saved_sign_in.hpp"
#include "accounts/sign_in_replies.hpp"
#include "jobs/backup/records.hpp"
#include "grpc_server/online_devices.hpp"
#include "settings/system_settings.hpp"
#include "kit/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)cloudapi::kit::parse_strict_json(text);
    (void)cloudapi::accounts::parse_cloudapi_data(text);
    (void)cloudapi::accounts::parse_cloudapi_data_lenient(text);
    (void)cloudapi::accounts::parse_login_info(text);
    (void)cloudapi::accounts::parse_device_login_response(text);
    (void)cloudapi::accounts::read_sign_in_token_reply(text);
    (void)cloudapi::accounts::read_sign_in_refusal(text);
    (void)cloudapi::accounts::parse_account_status(text);
    (void)cloudapi::accounts::parse_user_info(text);
    (void)cloudapi::grpc_server::parse_online_devices(text);
    (void)cloudapi::jobs::backup::parse_backup_config(text);
    (void)cloudapi::jobs::backup::parse_running_status(text);

    if (auto settings = cloudapi::settings::parse_system_settings(text)) {
        std::string written;
        if (!cloudapi::settings::write_system_settings_json(*settings, written)) std::abort();
        if (!cloudapi::settings::parse_system_settings(written)) std::abort();
    }
    return 0;
}
