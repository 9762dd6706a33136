/*
 * Builds the requests to the update service, follows their redirects and keeps the newest update
 * found. Public queries go through request_text, which forms the address for the chosen channel,
 * and then through get, which sends it and checks each hop; the parsers turn the text into
 * records. check_for_update chains list, comparison and details, and leaves the result in the slot
 * that update_available reads. The shared client is made from the environment on first use.
 */
#include "updates/update_client.hpp"

#include <utility>

#include "accounts/service_request.hpp"
#include "kit/data_dir.hpp"
#include "kit/env_tunables.hpp"
#include "kit/globalvars.hpp"
#include "settings/system_settings.hpp"

namespace cloudapi::updates {

using accounts::encode_path_segment;
using http_client::HttpClient;
using http_client::HttpClientOptions;
using http_client::HttpHeaders;
using http_client::HttpRequest;
using http_client::HttpResponse;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::env_text;
using kit::fail;
using kit::get_data_dir;
using kit::get_version;
using settings::get_system_settings;
using settings::update_channel_name;

namespace {

// Five redirects are followed, so one call of get sends at most six requests.
constexpr int kMaxRedirects = 5;

bool is_redirect(std::uint16_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The origin ("https://host[:port]") of an absolute address.
std::string origin_of(const std::string& url) {
    const auto host = url.find("://");
    const auto path = url.find('/', host == std::string::npos ? 0 : host + 3);
    return path == std::string::npos ? url : url.substr(0, path);
}

}  // namespace

UpdateSettings update_settings_from_environment() {
    UpdateSettings settings;
    // An unset variable becomes an empty address, which configured() reads as no service. Trailing
    // slashes are dropped because request_text adds its own "/".
    settings.base_url = env_text("TAVRIN_UPDATE_URL").value_or("");
    while (settings.base_url.ends_with('/')) settings.base_url.pop_back();
    settings.api_key = env_text("TAVRIN_UPDATE_API_KEY").value_or("");
    settings.update_dir = get_data_dir() / "updates";
    settings.running_version = get_version();
    return settings;
}

// The body reads settings_, since the parameter has already been moved from.
UpdateClient::UpdateClient(UpdateSettings settings) : settings_(std::move(settings)) {
    HttpClientOptions options;
    options.timeout = settings_.timeout;
    // Redirects are left to get, which must see each new address before anything is sent to it.
    options.max_redirects = 0;
    if (!settings_.api_key.empty()) options.default_headers.set("x-apikey", settings_.api_key);
    options.trusted_certificates_pem = settings_.trusted_certificates_pem;
    http_ = HttpClient::create(std::move(options));
}

Task<Result<HttpResponse>> UpdateClient::get(std::string url, HttpHeaders headers) {
    for (int redirects = 0;; ++redirects) {
        // Checked on every round, so a redirect to another scheme ends here before a request goes
        // out. A Location that is neither absolute https nor starts with "/" fails here too.
        if (!url.starts_with("https://")) {
            co_return fail(ErrorKind::PermissionDenied, "update address is not https: " + url);
        }
        HttpRequest request;
        request.url = url;
        request.headers = headers;
        auto reply = co_await http_->send(std::move(request));
        if (!reply) co_return fail(ErrorKind::PermissionDenied, reply.error().display());
        const auto location = reply->header("Location");
        // When the limit is reached, the redirect reply itself is returned, and callers that look
        // at the status see it as a failure.
        if (!is_redirect(reply->status()) || !location || redirects == kMaxRedirects) co_return reply;
        std::string next(*location);
        url = next.starts_with("/") ? origin_of(url) + next : next;
    }
}

Task<Result<std::string>> UpdateClient::request_text(const std::string& version) {
    if (!configured()) co_return fail(ErrorKind::Unsupported, "the update service is not configured");
    // The channel is read anew for each request. An empty version asks for the list, any other for
    // the details of that version.
    std::string url = settings_.base_url + "/api/Versions/" + kProduct + "/" + kPlatform + "/" +
                      update_channel_name(get_system_settings().update_channel);
    if (!version.empty()) url += "/" + encode_path_segment(version);
    url += "?" + http_client::encode_form({{"client", std::string(kPlatform) + "-" + settings_.running_version},
                                           {"clientVersion", settings_.running_version}});
    auto reply = co_await get(std::move(url));
    if (!reply) co_return fail(reply.error());
    // The status is not judged: a body that reads is the answer.
    auto text = co_await reply->text();
    if (!text) co_return fail(ErrorKind::InvalidData, text.error().display());
    co_return std::move(*text);
}

Task<Result<std::vector<VersionItem>>> UpdateClient::check_update_version() {
    auto text = co_await request_text("");
    if (!text) co_return fail(text.error());
    co_return parse_version_list(*text);
}

Task<Result<UpdateResult>> UpdateClient::get_update_info(const std::string& version) {
    // An empty version would make request_text fetch the list instead of one version's details.
    if (version.empty()) co_return fail(ErrorKind::InvalidData, "invalid version ");
    auto text = co_await request_text(version);
    if (!text) co_return fail(text.error());
    co_return parse_update_result(*text);
}

void UpdateClient::set_latest_update(std::optional<UpdateResult> result) {
    // An empty result is ignored, so an update once stored can be replaced but not cleared.
    if (!result) return;
    latest_.set(std::move(result));
}

UpdateClient& update_client() {
    // The environment is read once, on the first call; later changes to it have no effect on this
    // client.
    static UpdateClient client(update_settings_from_environment());
    return client;
}

bool update_available() { return update_client().latest_update().has_value(); }

Task<VoidResult> check_for_update(UpdateClient& client) {
    auto list = co_await client.check_update_version();
    if (!list) co_return fail(list.error());
    auto newer = find_newer_version(*list, client.client_version());
    if (!newer) co_return fail(newer.error());
    if (!*newer) co_return VoidResult{};
    auto details = co_await client.get_update_info((*newer)->item.version);
    // Success is returned even when the details fail, and the slot then keeps its earlier value.
    if (details) client.set_latest_update(std::move(*details));
    co_return VoidResult{};
}

}  // namespace cloudapi::updates
