// The saved record of one added cloud account, as the registry files
// "cloudapidata.json" and "cloudapidata_local.json" and the copy kept by the
// account service hold it. Records are plain values; nothing in them refers
// to a live storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vfs/provider/cloud_api_config.hpp"
#include "kit/core_error.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::accounts {

using kit::OrderedJson;
using kit::Result;
using vfs::provider::CloudAPIDownloaderConfig;

struct CloudAPILoginInfo {
    // The storage kind (the provider's api_name): selects the builder.
    std::string name;
    // The account user as the provider reports it (api_user).
    std::string username;
    // The provider's login record sealed with the account password, Base64.
    std::string login_info_string;
    // The provider's login record as it produced it; in memory only.
    std::optional<std::vector<std::uint8_t>> login_msgpack;

    bool operator==(const CloudAPILoginInfo&) const = default;
};

struct CloudAPIConfig {
    // "/" followed by the account's folder name in the virtual tree.
    std::string dir_name;
    CloudAPILoginInfo login_info;
    // True: shared through the account service ("cloudapidata.json");
    // false: kept on this machine ("cloudapidata_local.json").
    bool sync_to_cloud = true;
    std::optional<CloudAPIDownloaderConfig> downloader_config;

    bool operator==(const CloudAPIConfig&) const = default;
};

// Reads a JSON array of records (each an object or the positional array
// form). Unknown keys are skipped at every level; a duplicate key, a missing
// required key, a value out of its type's range, an unknown proxy type or
// trailing text fails the whole list with InvalidJsonString carrying the text.
Result<std::vector<CloudAPIConfig>> parse_cloudapi_data(std::string_view text);

// Reads the array element by element: a record that cannot be read is left
// out and reported by its position. Fails only when the text is no JSON array.
struct LenientRecords {
    std::vector<CloudAPIConfig> records;
    // Raw JSON text of every element that did not read, in file order.
    std::vector<std::string> unreadable;
};
Result<LenientRecords> parse_cloudapi_data_lenient(std::string_view text);

// The JSON array of the records, keys in the order of the fields; a record
// without downloader settings has no "downloader_config" key, absent proxies
// are null, an absent User-Agent is left out, login_msgpack never shows.
// JsonError for a max_queries_per_second that is not finite.
Result<OrderedJson> cloud_api_configs_to_json(const std::vector<CloudAPIConfig>& records);

// The registry-file form: two-space indentation, one element or member a
// line, "[]" for an empty list, no line break at the end. JsonError when a
// text is not UTF-8 or a number is not finite.
Result<std::string> write_cloud_api_config_json_pretty(const std::vector<CloudAPIConfig>& records);
// The same keys without any whitespace (the uploaded copy).
Result<std::string> write_cloud_api_config_json(const std::vector<CloudAPIConfig>& records);

}  // namespace cloudapi::accounts
