// The one lookup of the 115 web storage that still reaches the service: the
// virtual path of a folder given its 115 id, for the cloud-event handling.
#pragma once

#include <memory>
#include <string>

#include "kit/core_error.hpp"
#include "http_client/http_client.hpp"
#include "kit/throttler.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::api115 {

using http_client::HttpClient;
using kit::Result;
using kit::Task;
using kit::Throttler;

// One GET of "/natsort/files.php" on the listing host with the folder id
// and one item at most, through request_with_log_115. The reply is judged
// as FileListApsResult (an error envelope becomes CloudApiError); its path
// records below the service's root (cid 0) are appended, in reply order, to
// the account's root folder path (api_name, api_user) as the registry keeps
// it. NotFound "path not found for id <id>" for an empty path or an account
// the registry does not hold; InvalidData for a folder name that is not one
// safe path component.
Task<Result<std::string>> list_files_115(std::shared_ptr<HttpClient> client, std::string cookie,
                                         std::string user_agent, std::shared_ptr<Throttler> throttle,
                                         std::string folder_id, std::string api_name, std::string api_user);

}  // namespace cloudapi::storages::api115
