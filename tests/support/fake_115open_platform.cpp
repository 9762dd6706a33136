/*
 * Puts three local servers in place of the platform's hosts and builds the JSON bodies they answer
 * with. The static builders keep no state, so a test can wrap a record in the success envelope and
 * register it on a server itself, as serve_user_info does. The relay fixture adds its routes to a
 * server it borrows.
 */
#include "support/fake_115open_platform.hpp"

namespace cloudapi::testing {

using cloudapi::settings::DeploymentUrl;

// The servers are declared before the scoped addresses, so base_url() has a live server to ask
// here, and on destruction the addresses are withdrawn before the servers stop.
Fake115OpenPlatform::Fake115OpenPlatform()
    : passport_url_(DeploymentUrl::Cloud115OpenPassport, passport_.base_url()),
      qrcode_url_(DeploymentUrl::Cloud115OpenQrCode, qrcode_.base_url()),
      api_url_(DeploymentUrl::Cloud115OpenApi, api_.base_url()) {}

nlohmann::json Fake115OpenPlatform::envelope(const nlohmann::json& data) {
    return {{"state", true}, {"code", 0}, {"message", ""}, {"data", data}};
}

nlohmann::json Fake115OpenPlatform::refusal(std::int32_t code, const std::string& message) {
    return {{"state", false}, {"code", code}, {"message", message}, {"data", nullptr}};
}

nlohmann::json Fake115OpenPlatform::user_info(std::uint64_t user_id, double total, double used, double remain) {
    // Only the three size numbers follow the arguments; the size_format texts stay fixed.
    return {{"user_id", user_id},
            {"user_name", "tester"},
            {"rt_space_info",
             {{"all_total", {{"size", total}, {"size_format", "1KB"}}},
              {"all_remain", {{"size", remain}, {"size_format", "0.6KB"}}},
              {"all_use", {{"size", used}, {"size_format", "0.4KB"}}}}},
            {"vip_info", {{"level_name", "VIP"}, {"expire", 1700000000}}}};
}

nlohmann::json Fake115OpenPlatform::item(const std::string& fid, const std::string& fn, bool folder, double size) {
    nlohmann::json item = {{"fid", fid},           {"pid", "0"},          {"fc", folder ? "0" : "1"},
                           {"fn", fn},             {"pc", "pc-" + fid},   {"upt", 1700000000},
                           {"uet", 1700000100},    {"uppt", 1600000000}};
    // A folder gets no "fs" key at all, rather than a zero size.
    if (!folder) item["fs"] = size;
    return item;
}

void Fake115OpenPlatform::serve_user_info(std::uint64_t user_id) {
    api_.on("GET", "/open/user/info", FakeResponse::json(200, envelope(user_info(user_id))));
}

// Keeps only a pointer to the service's server, so the service must outlive this object.
FakeTokenRelay::FakeTokenRelay(FakeAccountService& service)
    : server_(&service.server()), relay_url_(DeploymentUrl::TokenRelay, service.server().base_url()) {
    server_->on("POST", "/refresh_access_token/115open/{id}", FakeResponse::json(200, {{"ok", true}}));
    server_->on("GET", "/refresh_access_token/115open/{id}",
                FakeResponse::json(200, {{"access_token", "relay-token"}, {"expires_in", 7200}}));
    server_->on("DELETE", "/refresh_access_token/115open/{id}", FakeResponse::empty(200));
}

}  // namespace cloudapi::testing
