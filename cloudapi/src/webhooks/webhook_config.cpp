/*
 * Reads a webhook configuration file into a WebHookConfig and checks the form of a webhook file's
 * name. load_webhook_config fetches the text and requires UTF-8, then deserialize_webhook_config
 * parses it and fills up to three optional sections through the small typed readers. The first
 * error met ends the reading, and no partly filled configuration is returned.
 */
#include "webhooks/webhook_config.hpp"

#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "settings/toml_form.hpp"
#include "kit/utf8.hpp"

namespace cloudapi::webhooks {

using kit::ErrorKind;
using kit::Result;
using kit::VoidResult;
using kit::fail;
using kit::io_error;
using kit::is_valid_utf8;
using kit::make_error;
using settings::parse_toml_document;
using settings::toml_expect_table;
using settings::toml_member;
using settings::toml_missing_field;
using settings::toml_read_bool;
using settings::toml_read_string;

namespace {

// An absent key is no error and leaves out as it was; a value that toml_read_string refuses is an
// error even though the key is optional.
VoidResult read_string(const toml::value& table, std::string_view key, std::optional<std::string>& out) {
    const toml::value* member = toml_member(table, key);
    if (!member) return {};
    auto text = toml_read_string(*member);
    if (!text) return fail(std::move(text.error()));
    out = std::move(*text);
    return {};
}

VoidResult read_required_string(const toml::value& table, std::string_view key, std::string& out) {
    const toml::value* member = toml_member(table, key);
    if (!member) return fail(toml_missing_field(table, key));
    auto text = toml_read_string(*member);
    if (!text) return fail(std::move(text.error()));
    out = std::move(*text);
    return {};
}

VoidResult read_required_bool(const toml::value& table, std::string_view key, bool& out) {
    const toml::value* member = toml_member(table, key);
    if (!member) return fail(toml_missing_field(table, key));
    auto flag = toml_read_bool(*member);
    if (!flag) return fail(std::move(flag.error()));
    out = *flag;
    return {};
}

// The map is built aside and stored only when its last value has been read, so out is never left
// half filled. An absent key leaves out untouched, whereas an empty table stores an empty map.
VoidResult read_string_map(const toml::value& table, std::string_view key, std::optional<StringMap>& out) {
    const toml::value* member = toml_member(table, key);
    if (!member) return {};
    if (auto table_check = toml_expect_table(*member, "a map"); !table_check) return table_check;
    StringMap map;
    for (const auto& [name, value] : member->as_table()) {
        auto text = toml_read_string(value);
        if (!text) return fail(std::move(text.error()));
        map.insert_or_assign(name, std::move(*text));
    }
    out = std::move(map);
    return {};
}

// The order of the reads decides which error is reported when several fields are wrong: here a bad
// base_url comes before a missing "enabled".
Result<GlobalParams> read_global_params(const toml::value& table) {
    if (auto check = toml_expect_table(table, "struct GlobalParams"); !check) return fail(check.error());
    GlobalParams params;
    if (auto r = read_string(table, "base_url", params.base_url); !r) return fail(r.error());
    if (auto r = read_string_map(table, "default_headers", params.default_headers); !r) return fail(r.error());
    if (auto r = read_required_bool(table, "enabled", params.enabled); !r) return fail(r.error());
    return params;
}

// Shared by both watchers. "enabled" and "url" must be present even for a watcher that is turned
// off; method, headers and body may be left out.
Result<WebHookConfigItem> read_item(const toml::value& table) {
    if (auto check = toml_expect_table(table, "struct WebHookConfigItem"); !check) return fail(check.error());
    WebHookConfigItem item;
    if (auto r = read_required_bool(table, "enabled", item.enabled); !r) return fail(r.error());
    if (auto r = read_required_string(table, "url", item.url); !r) return fail(r.error());
    if (auto r = read_string(table, "method", item.method); !r) return fail(r.error());
    if (auto r = read_string_map(table, "headers", item.headers); !r) return fail(r.error());
    if (auto r = read_string(table, "body", item.body); !r) return fail(r.error());
    return item;
}

}  // namespace

// A missing section keeps its default in the result, but a section that is present must be
// complete. A "[file_system_watcher]" with just enabled = true therefore fails the whole document
// for want of "url". Other top-level keys are not looked at.
Result<WebHookConfig> deserialize_webhook_config(std::string_view text) {
    auto document = parse_toml_document(text);
    if (!document) return fail(std::move(document.error()));
    WebHookConfig config;
    if (const toml::value* global = toml_member(*document, "global_params")) {
        auto params = read_global_params(*global);
        if (!params) return fail(std::move(params.error()));
        config.global_params = std::move(*params);
    }
    if (const toml::value* watcher = toml_member(*document, "file_system_watcher")) {
        auto item = read_item(*watcher);
        if (!item) return fail(std::move(item.error()));
        config.file_system_watcher = std::move(*item);
    }
    if (const toml::value* watcher = toml_member(*document, "mount_point_watcher")) {
        auto item = read_item(*watcher);
        if (!item) return fail(std::move(item.error()));
        config.mount_point_watcher = std::move(*item);
    }
    return config;
}

Result<WebHookConfig> load_webhook_config(const std::filesystem::path& path) {
    std::error_code ec;
    // On some platforms a directory can be opened as a stream and fails only when read, so it is
    // turned away here. If the check itself fails, for example because the path does not exist, it
    // yields false and the open below reports the error.
    if (std::filesystem::is_directory(path, ec)) {
        return std::unexpected(io_error(std::make_error_code(std::errc::is_a_directory)));
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::unexpected(io_error(std::error_code(errno, std::generic_category())));
    }
    std::ostringstream content;
    // An empty file sets the fail state on content, not on file, so it passes the test below and
    // is parsed as empty text.
    content << file.rdbuf();
    if (file.bad()) return std::unexpected(io_error(std::make_error_code(std::errc::io_error)));
    const std::string text = std::move(content).str();
    if (!is_valid_utf8(text)) return std::unexpected(make_error(ErrorKind::Io, "stream did not contain valid UTF-8"));
    return deserialize_webhook_config(text);
}

// Accepts a bare file name such as "hook.toml" and refuses separators, NUL and ".." in any
// position, so "a..b" is refused as well. The explicit length 3 is needed because the set holds a
// NUL, at which a plain C string would end.
bool is_plain_webhook_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

}  // namespace cloudapi::webhooks
