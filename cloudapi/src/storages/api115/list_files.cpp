#include "storages/api115/list_files.hpp"

#include <utility>

#include "storages/api115/request.hpp"
#include "storages/api115_common/path_records.hpp"
#include "storages/api115_common/reply_envelopes.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "settings/deployment_urls.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::storages::api115 {

using http_client::FormFields;
using http_client::HttpClient;
using http_client::HttpMethod;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::Throttler;
using kit::VPath;
using kit::fail;
using kit::is_safe_path_component;
using settings::DeploymentUrl;
using settings::deployment_address;
using vfs::provider::lookup_cloud_api_record;

Task<Result<std::string>> list_files_115(std::shared_ptr<HttpClient> client, std::string cookie,
                                         std::string user_agent, std::shared_ptr<Throttler> throttle,
                                         std::string folder_id, std::string api_name, std::string api_user) {
    auto url = deployment_address(DeploymentUrl::Cloud115Natsort, "/natsort/files.php");
    if (!url) co_return fail(std::move(url.error()));
    FormFields query{
        {"aid", "1"},        {"cid", folder_id},     {"o", "All"},         {"asc", "1"},
        {"show_dir", "1"},   {"code", ""},           {"scid", ""},         {"snap", "0"},
        {"record_open_time", "1"}, {"count_folders", "1"}, {"natsort", "1"}, {"format", "json"},
        {"offset", "0"},     {"limit", "1"},         {"type", "All"},      {"source", ""},
        {"fc_mix", "0"},     {"is_share", ""},       {"suffix", ""},       {"custom_order", ""},
    };
    auto body = co_await request_with_log_115(std::move(client), HttpMethod::Get, std::move(*url), std::move(cookie),
                                              std::move(user_agent), std::move(query), std::nullopt,
                                              std::move(throttle));
    if (!body) co_return fail(std::move(body.error()));
    auto judged = api115_common::judge_115_reply(*body, api115_common::read_file_list_aps_result);
    if (judged.index() == 1) co_return fail(api115_common::cloud115_error_to_core_error(std::get<1>(judged)));
    const auto& listing = std::get<0>(judged);
    const std::string not_found = "path not found for id " + folder_id;
    if (listing.path.empty()) co_return fail(ErrorKind::NotFound, not_found);
    auto root = lookup_cloud_api_record(api_name, api_user);
    if (!root) co_return fail(ErrorKind::NotFound, not_found);
    VPath path(*root);
    for (const auto& record : listing.path) {
        if (record.cid == 0) continue;
        if (!is_safe_path_component(record.name)) {
            co_return fail(ErrorKind::InvalidData, "the path of id " + folder_id + " holds a name that is not a file name");
        }
        path = path.join(record.name);
    }
    co_return path.str();
}

}  // namespace cloudapi::storages::api115
