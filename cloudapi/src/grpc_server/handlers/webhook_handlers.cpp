/*
 * Keeps webhook configurations in two places that must be changed together: files in the
 * "webhooks" folder of the data folder, and the configurations loaded in the webhook manager. Both
 * go by the same key, the file name with ".toml". File work runs through spawn_blocking, while
 * parsing and changes to the manager stay in the coroutine. The order of the steps differs between
 * add, remove and change, and decides what is left on disk and in the manager when one of them
 * fails.
 */
#include "grpc_server/handlers/webhook_handlers.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include <unistd.h>

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include "kit/data_dir.hpp"
#include "grpc_server/handler_support.hpp"
#include "kit/logging/logging.hpp"
#include "tavrin.pb.h"
#include "kit/atomic_file.hpp"
#include "kit/runtime.hpp"
#include "kit/utf8.hpp"
#include "webhooks/config_template.hpp"
#include "webhooks/webhook_config.hpp"
#include "webhooks/webhook_manager.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::fail;
using kit::get_data_dir;
using kit::io_error;
using kit::is_valid_utf8;
using kit::spawn_blocking;
using kit::write_file_atomically;

namespace {

namespace fs = std::filesystem;
constexpr const char* kWebhookTarget = "cloudapi::webhook";

fs::path webhook_folder() { return get_data_dir() / "webhooks"; }

// The file's name in the folder and the manager's key: the client's name
// with ".toml" added unless it ends with it. A name that is not one plain
// file name (a separator, "..") is refused, so that a client cannot reach
// "config.toml" or any other file of the data folder.
Result<std::string> webhook_file_name(const std::string& name) {
    if (!webhooks::is_plain_webhook_file_name(name)) {
        return fail(ErrorKind::InvalidInput, "invalid webhook file name " + name);
    }
    // "hook" and "hook.toml" both become "hook.toml" and so mean the same file and key. The test
    // is case-sensitive: "hook.TOML" becomes "hook.TOML.toml".
    return name.ends_with(".toml") ? name : name + ".toml";
}

// The blocking file jobs, made in plain functions: g++ 12 mishandles
// lambdas that capture a coroutine's locals when they are made inside the
// co_await expression.
std::function<VoidResult()> write_job(fs::path path, std::string content) {
    // The job owns its path and text, so it refers to nothing of the calling coroutine while it
    // runs elsewhere.
    return [path = std::move(path), content = std::move(content)] {
        // Webhook files may carry credentials in their headers.
        return write_file_atomically(path, content);
    };
}

std::function<VoidResult()> remove_job(fs::path path) {
    return [path = std::move(path)]() -> VoidResult {
        // A file that does not exist is a failure too, reported with the system's own error;
        // remove_config then stops before it touches the manager. errno has to be read before any
        // other call can overwrite it.
        if (::unlink(path.c_str()) != 0) return fail(io_error(std::error_code(errno, std::generic_category())));
        return {};
    };
}

Task<CallResult> get_template(CallRequest) {
    google::protobuf::StringValue reply;
    reply.set_value(std::string(webhooks::webhook_config_template()));
    co_return reply_with(std::move(reply));
}

// A webhook file's text; absent for a folder, an unreadable file or text
// that is not UTF-8.
std::optional<std::string> read_webhook_text(const fs::path& path) {
    std::error_code ec;
    // On Linux a folder can be opened as an ifstream without an error, so folders are ruled out
    // first. A failed lookup counts as "not a folder" and is left to the open below.
    if (fs::is_directory(path, ec)) return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    // An empty file sets the fail bit on `text`, not on `file`, so it still yields an empty string
    // and not nullopt.
    text << file.rdbuf();
    if (file.bad() || !is_valid_utf8(text.str())) return std::nullopt;
    return std::move(text).str();
}

tavrin::WebhookConfigsResult list_configs() {
    tavrin::WebhookConfigsResult result;
    std::error_code ec;
    // The error_code forms: a listing that fails half-way ends with what it
    // read so far instead of throwing.
    fs::directory_iterator it(webhook_folder(), ec);
    // A folder that cannot be opened, for instance because it does not exist yet, gives an empty
    // list and no log line.
    if (ec) return result;
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const std::string path = entry.path().string();
        // Protobuf string fields must hold valid UTF-8, so an entry whose path is not is left out,
        // without a log line.
        if (!is_valid_utf8(path) || !path.ends_with(".toml")) continue;
        const std::string name = entry.path().filename().string();
        auto text = read_webhook_text(entry.path());
        if (!text) {
            TV_WARN(kWebhookTarget, "Failed to read webhook config {}", name);
            continue;
        }
        auto* item = result.add_webhook_configs();
        // Cuts the five characters of ".toml": "hook.toml" has nine, so "hook" is sent. The suffix
        // test above guarantees the length. The manager is asked with the full name, since that is
        // its key.
        item->set_file_name(name.substr(0, name.size() - 5));
        item->set_content(std::move(*text));
        item->set_is_loaded(webhooks::webhook_manager().has_config(name));
    }
    if (ec) {
        TV_ERROR(kWebhookTarget, "Failed to read webhook config dir {}: {}", webhook_folder().string(), ec.message());
    }
    return result;
}

Task<CallResult> get_configs(CallRequest) {
    // Called for its effect alone: the manager is obtained here, before list_configs asks for it
    // from within the blocking job.
    webhooks::webhook_manager();
    tavrin::WebhookConfigsResult result = co_await spawn_blocking(list_configs);
    co_return reply_with(std::move(result));
}

Task<CallResult> add_config(CallRequest call) {
    const auto& request = request_of<tavrin::WebhookRequest>(call);
    auto name = webhook_file_name(request.file_name());
    if (!name) co_return failed(std::move(name.error()));
    auto& manager = webhooks::webhook_manager();
    const fs::path path = webhook_folder() / *name;
    std::string content = request.content();
    // The job gets its own copy of the text, because `content` is still needed for the parse after
    // the write.
    auto job = write_job(path, content);
    auto written = co_await spawn_blocking(std::move(job));
    if (!written) co_return failed(std::move(written.error()));
    // Parsed only after the write: text that does not parse fails the call, but its file stays in
    // the folder and the manager is given nothing.
    auto config = webhooks::deserialize_webhook_config(content);
    if (!config) co_return failed(std::move(config.error()));
    manager.put_config(*name, std::move(*config));
    co_return reply_with(google::protobuf::Empty());
}

Task<CallResult> remove_config(CallRequest call) {
    const auto& request = request_of<google::protobuf::StringValue>(call);
    auto name = webhook_file_name(request.value());
    if (!name) co_return failed(std::move(name.error()));
    auto& manager = webhooks::webhook_manager();
    const fs::path path = webhook_folder() / *name;
    auto job = remove_job(path);
    auto removed = co_await spawn_blocking(std::move(job));
    if (!removed) co_return failed(std::move(removed.error()));
    // Unloaded only once the file is gone, so a failed delete leaves the configuration loaded.
    manager.remove_config(*name);
    co_return reply_with(google::protobuf::Empty());
}

Task<CallResult> change_config(CallRequest call) {
    const auto& request = request_of<tavrin::WebhookRequest>(call);
    auto name = webhook_file_name(request.file_name());
    if (!name) co_return failed(std::move(name.error()));
    auto& manager = webhooks::webhook_manager();
    // The old configuration is unloaded before anything can fail. If the parse or the write below
    // fails, nothing is loaded under this name until a later call puts it back.
    manager.remove_config(*name);
    // Parsed before the write, the reverse of add_config, so text that does not parse leaves the
    // file as it was. Nothing here requires that the file already exists.
    auto config = webhooks::deserialize_webhook_config(request.content());
    if (!config) co_return failed(std::move(config.error()));
    const fs::path path = webhook_folder() / *name;
    auto job = write_job(path, request.content());
    auto written = co_await spawn_blocking(std::move(job));
    if (!written) co_return failed(std::move(written.error()));
    manager.put_config(*name, std::move(*config));
    co_return reply_with(google::protobuf::Empty());
}

}  // namespace

void register_webhook_handlers(Service& service) {
    service.add_unary("GetWebhookConfigTemplate", get_template);
    service.add_unary("GetWebhookConfigs", get_configs);
    service.add_unary("AddWebhookConfig", add_config);
    service.add_unary("RemoveWebhookConfig", remove_config);
    service.add_unary("ChangeWebhookConfig", change_config);
}

}  // namespace cloudapi::grpc_server::handlers
