/*
 * Converts the saved cloud account records between their structs and JSON text. Reading goes from
 * the text to an array and then through one reader per nested record, each of which stops at its
 * first bad field; the strict parser rejects the list for one bad record, the lenient one sets
 * that record aside. Both writers build the same JSON tree and differ only in layout. Field
 * positions, key names and defaults here define the saved format, so readers and writer must
 * change together.
 */
#include "accounts/cloud_api_records.hpp"

#include <cmath>
#include <utility>

#include "kit/strict_json.hpp"

namespace cloudapi::accounts {

using http_client::proxy_info_to_json;
using http_client::read_proxy_info;
using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::dump_compact_json;
using kit::dump_pretty_json;
using kit::expect_record;
using kit::fail;
using kit::make_error;
using kit::parse_strict_json;
using kit::read_optional;
using kit::read_or;
using kit::read_required;
using kit::record_field;
using vfs::provider::CloudAPIDownloaderConfig;

namespace {

// The error kind of the record readers. It does not reach the callers of the two parse functions,
// which report InvalidJsonString or keep the element's text instead.
constexpr ErrorKind kRead = ErrorKind::JsonError;

// The last argument of each read is the field's place in the positional array form: [4, 16, 64,
// ...] gives 4 download threads, a minimum read of 16 KB and a default read of 64 KB. Renumbering
// or inserting a field in the middle would make existing arrays read into the wrong fields, so a
// new one belongs at the end.
Result<CloudAPIDownloaderConfig> read_downloader_config(const OrderedJson& value) {
    if (auto ok = expect_record(value, "downloader_config", true, kRead); !ok) return fail(ok.error());
    CloudAPIDownloaderConfig config;
    auto threads = read_required<std::uint8_t>(value, "max_download_threads", kRead, 0);
    if (!threads) return fail(threads.error());
    config.max_download_threads = *threads;
    auto min_read = read_required<std::uint64_t>(value, "min_read_length_kb", kRead, 1);
    if (!min_read) return fail(min_read.error());
    config.min_read_length_kb = *min_read;
    auto default_read = read_required<std::uint64_t>(value, "default_read_length_kb", kRead, 2);
    if (!default_read) return fail(default_read.error());
    config.default_read_length_kb = *default_read;
    // From here on fields may be missing, so a record without them still reads and gets the
    // defaults given here, such as a 128 MB pool and 2 upload threads.
    auto pool = read_or<std::uint64_t>(value, "max_buffer_pool_size_mb", 128, kRead, 3);
    if (!pool) return fail(pool.error());
    config.max_buffer_pool_size_mb = *pool;
    auto qps = read_or<double>(value, "max_queries_per_second", -1.0, kRead, 4);
    if (!qps) return fail(qps.error());
    config.max_queries_per_second = *qps;
    auto ipv4 = read_or<bool>(value, "force_ipv4", false, kRead, 5);
    if (!ipv4) return fail(ipv4.error());
    config.force_ipv4 = *ipv4;
    // A proxy that read_proxy_info rejects fails the whole downloader configuration rather than
    // being ignored, so traffic does not silently go out without the proxy that was set.
    if (const auto* proxy = record_field(value, "api_proxy", 6)) {
        auto read = read_proxy_info(*proxy, kRead);
        if (!read) return fail(read.error());
        config.api_proxy = std::move(*read);
    }
    if (const auto* proxy = record_field(value, "data_proxy", 7)) {
        auto read = read_proxy_info(*proxy, kRead);
        if (!read) return fail(read.error());
        config.data_proxy = std::move(*read);
    }
    auto ua = read_optional<std::string>(value, "custom_ua_string", kRead, 8);
    if (!ua) return fail(ua.error());
    config.custom_ua_string = std::move(*ua);
    auto uploads = read_or<std::uint8_t>(value, "max_upload_threads", 2, kRead, 9);
    if (!uploads) return fail(uploads.error());
    config.max_upload_threads = *uploads;
    return config;
}

Result<CloudAPILoginInfo> read_login_info(const OrderedJson& value) {
    if (auto ok = expect_record(value, "login_info", true, kRead); !ok) return fail(ok.error());
    CloudAPILoginInfo info;
    auto name = read_required<std::string>(value, "name", kRead, 0);
    if (!name) return fail(name.error());
    info.name = std::move(*name);
    auto user = read_required<std::string>(value, "username", kRead, 1);
    if (!user) return fail(user.error());
    info.username = std::move(*user);
    auto sealed = read_required<std::string>(value, "login_info_string", kRead, 2);
    if (!sealed) return fail(sealed.error());
    info.login_info_string = std::move(*sealed);
    // Accepted when a text carries it, though cloud_api_configs_to_json never writes it: a record
    // that is read and saved again loses these bytes.
    auto bytes = read_optional<std::vector<std::uint8_t>>(value, "login_msgpack", kRead, 3);
    if (!bytes) return fail(bytes.error());
    info.login_msgpack = std::move(*bytes);
    return info;
}

Result<CloudAPIConfig> read_record(const OrderedJson& value) {
    if (auto ok = expect_record(value, "CloudAPIConfig", true, kRead); !ok) return fail(ok.error());
    CloudAPIConfig record;
    auto dir = read_required<std::string>(value, "dir_name", kRead, 0);
    if (!dir) return fail(dir.error());
    record.dir_name = std::move(*dir);
    // record_field gives a null pointer for an absent field, so the requirement has to be enforced
    // here; the read_required calls do that by themselves.
    const auto* login = record_field(value, "login_info", 1);
    if (!login) return fail(make_error(kRead, "missing field login_info"));
    auto info = read_login_info(*login);
    if (!info) return fail(info.error());
    record.login_info = std::move(*info);
    // A record without this key counts as shared through the account service.
    auto sync = read_or<bool>(value, "sync_to_cloud", true, kRead, 2);
    if (!sync) return fail(sync.error());
    record.sync_to_cloud = *sync;
    if (const auto* downloader = record_field(value, "downloader_config", 3)) {
        auto config = read_downloader_config(*downloader);
        if (!config) return fail(config.error());
        record.downloader_config = std::move(*config);
    }
    return record;
}

// Broken JSON and valid JSON of another type, such as "{}", give the same error.
Result<OrderedJson> read_array(std::string_view text) {
    auto value = parse_strict_json(text, kRead);
    if (!value || !value->is_array()) return fail(ErrorKind::InvalidJsonString, std::string(text));
    return value;
}

// Keys are added in the order of the positions 0 to 9 in read_downloader_config, and the ordered
// JSON type keeps that order in the text.
OrderedJson downloader_config_to_json(const CloudAPIDownloaderConfig& config) {
    OrderedJson out = OrderedJson::object();
    out["max_download_threads"] = config.max_download_threads;
    out["min_read_length_kb"] = config.min_read_length_kb;
    out["default_read_length_kb"] = config.default_read_length_kb;
    out["max_buffer_pool_size_mb"] = config.max_buffer_pool_size_mb;
    out["max_queries_per_second"] = config.max_queries_per_second;
    out["force_ipv4"] = config.force_ipv4;
    out["api_proxy"] = config.api_proxy ? proxy_info_to_json(*config.api_proxy) : OrderedJson(nullptr);
    out["data_proxy"] = config.data_proxy ? proxy_info_to_json(*config.data_proxy) : OrderedJson(nullptr);
    if (config.custom_ua_string) out["custom_ua_string"] = *config.custom_ua_string;
    out["max_upload_threads"] = config.max_upload_threads;
    return out;
}

}  // namespace

// One refused record fails the whole list, so a caller cannot save a list that silently lacks an
// account.
Result<OrderedJson> cloud_api_configs_to_json(const std::vector<CloudAPIConfig>& records) {
    OrderedJson list = OrderedJson::array();
    for (const auto& record : records) {
        OrderedJson item = OrderedJson::object();
        item["dir_name"] = record.dir_name;
        OrderedJson login = OrderedJson::object();
        login["name"] = record.login_info.name;
        login["username"] = record.login_info.username;
        login["login_info_string"] = record.login_info.login_info_string;
        item["login_info"] = std::move(login);
        item["sync_to_cloud"] = record.sync_to_cloud;
        // Leaving the key out keeps "no settings" apart from settings that equal the defaults: it
        // reads back as an empty optional.
        if (record.downloader_config) {
            // A number that is not finite would be written as null and never read back.
            if (!std::isfinite(record.downloader_config->max_queries_per_second)) {
                return fail(make_error(ErrorKind::JsonError,
                                       "max_queries_per_second of " + record.dir_name + " is not finite"));
            }
            item["downloader_config"] = downloader_config_to_json(*record.downloader_config);
        }
        list.push_back(std::move(item));
    }
    return list;
}

Result<std::vector<CloudAPIConfig>> parse_cloudapi_data(std::string_view text) {
    auto list = read_array(text);
    if (!list) return fail(list.error());
    std::vector<CloudAPIConfig> records;
    records.reserve(list->size());
    for (const auto& element : *list) {
        auto record = read_record(element);
        // The reader's message about the bad field is replaced by the full text, so the error does
        // not say which record was at fault.
        if (!record) return fail(ErrorKind::InvalidJsonString, std::string(text));
        records.push_back(std::move(*record));
    }
    return records;
}

// For three elements of which the second lacks "dir_name", the result is a success with two
// records and one unreadable text. The caller has to look at the unreadable list to notice the
// loss.
Result<LenientRecords> parse_cloudapi_data_lenient(std::string_view text) {
    auto list = read_array(text);
    if (!list) return fail(list.error());
    LenientRecords out;
    for (const auto& element : *list) {
        auto record = read_record(element);
        if (record) {
            out.records.push_back(std::move(*record));
        } else {
            // Written out again from the parsed value in compact form, so spacing can differ from
            // the input while the content stays available to the caller.
            out.unreadable.push_back(element.dump());
        }
    }
    return out;
}

// The tree is built and checked before any text is made, so an error never comes with half a
// document.
Result<std::string> write_cloud_api_config_json_pretty(const std::vector<CloudAPIConfig>& records) {
    auto list = cloud_api_configs_to_json(records);
    if (!list) return fail(list.error());
    return dump_pretty_json(*list);
}

Result<std::string> write_cloud_api_config_json(const std::vector<CloudAPIConfig>& records) {
    auto list = cloud_api_configs_to_json(records);
    if (!list) return fail(list.error());
    return dump_compact_json(*list);
}

}  // namespace cloudapi::accounts
