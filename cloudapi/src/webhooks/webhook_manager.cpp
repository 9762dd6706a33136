/*
 * Keeps the loaded webhook configurations and the queue between the code that builds requests and
 * the task that sends them. The first call of webhook_manager() prepares the folder, loads its
 * files and starts the sender on the receiving end. After that the configuration map is read and
 * changed under its own mutex, while queued_ counts requests from enqueue until the sender takes
 * them, and pending_ holds the value that count had when the last send finished.
 */
#include "webhooks/webhook_manager.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include "kit/data_dir.hpp"
#include "kit/private_files.hpp"
#include "kit/logging/logging.hpp"
#include "kit/runtime.hpp"
#include "kit/utf8.hpp"
#include "webhooks/webhook_sender.hpp"
#include "webhooks/log_target.hpp"

namespace cloudapi::webhooks {

using kit::ChannelReceiver;
using kit::ErrorKind;
using kit::VoidResult;
using kit::fail;
using kit::get_data_dir;
using kit::io_error;
using kit::is_valid_utf8;
using kit::main_runtime;
using kit::make_unbounded_channel;
using kit::utf8_lossy;

namespace {


namespace fs = std::filesystem;

// Step one of loading: the folder exists and can be listed, the legacy file
// moved in when the folder is empty. False when the folder is unusable.
bool prepare_folder(const fs::path& data_dir, const fs::path& folder) {
    std::error_code ec;
    static_cast<void>(fs::status(folder, ec));  // only whether it can be looked at
    // A missing folder sets ec as well, so creation hangs on this one test. A plain file of that
    // name passes here and is caught by the listing below.
    if (ec) {
        if (auto made = kit::make_private_folders(folder); !made) {
            TV_ERROR(kTarget, "Failed to create webhook config dir {}: {}", folder.string(),
                     made.error().display());
            return false;
        }
    }
    fs::directory_iterator listing(folder, ec);
    if (ec) {
        TV_ERROR(kTarget, "Failed to read webhook config dir {}", folder.string());
        return false;
    }
    // Any entry at all, even one without the .toml ending, leaves the legacy file where it is.
    if (listing == fs::directory_iterator()) {
        const fs::path legacy = data_dir / "webhook.toml";
        std::error_code legacy_error;
        static_cast<void>(fs::status(legacy, legacy_error));
        if (!legacy_error && fs::exists(legacy, legacy_error)) {
            std::error_code move_error;
            fs::rename(legacy, folder / "webhook.toml", move_error);
            // A failed move is only logged: the folder itself is usable, so start-up goes on
            // without configurations.
            if (move_error) {
                TV_ERROR(kTarget, "Failed to move webhook config file: {}", io_error(move_error).display());
            }
        }
    }
    return true;
}

std::map<std::string, WebHookConfig> load_folder(const fs::path& folder) {
    std::map<std::string, WebHookConfig> configs;
    std::error_code ec;
    // The error_code forms: a listing that fails half-way ends with what it
    // read so far instead of throwing.
    fs::directory_iterator it(folder, ec);
    if (ec) return configs;
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const std::string path = entry.path().string();
        if (!is_valid_utf8(path)) continue;
        if (!path.ends_with(".toml")) continue;
        auto config = load_webhook_config(entry.path());
        // One unreadable or malformed file costs only its own requests; the rest still load.
        if (!config) {
            TV_WARN(kTarget, "Failed to load webhook config {}: {}", path, config.error().display());
            continue;
        }
        configs.insert_or_assign(utf8_lossy(entry.path().filename().string()), std::move(*config));
    }
    if (ec) {
        TV_ERROR(kTarget, "Failed to read webhook config dir {}: {}", folder.string(), ec.message());
    }
    return configs;
}

}  // namespace

WebhookManager::WebhookManager(const fs::path& data_dir)
    : sender_(make_unbounded_channel<WebhookEvent>().first) {
    const fs::path folder = data_dir / "webhooks";
    // The sender above is closed from the start; a usable folder gets a
    // live queue.
    if (!prepare_folder(data_dir, folder)) return;
    configs_ = load_folder(folder);
    // On the early return above receiver_ stays empty, so take_receiver() yields nothing and no
    // sender task is started.
    auto [sender, receiver] = make_unbounded_channel<WebhookEvent>();
    sender_ = std::move(sender);
    receiver_.emplace(std::move(receiver));
}

void WebhookManager::put_config(const std::string& file_name, WebHookConfig config) {
    std::lock_guard lock(configs_lock_);
    configs_.insert_or_assign(file_name, std::move(config));
}

void WebhookManager::remove_config(const std::string& file_name) {
    std::lock_guard lock(configs_lock_);
    configs_.erase(file_name);
}

bool WebhookManager::has_config(const std::string& file_name) const {
    std::lock_guard lock(configs_lock_);
    return configs_.contains(file_name);
}

// Hands out a copy, so a caller can walk the configurations and queue requests without holding the
// lock.
std::map<std::string, WebHookConfig> WebhookManager::snapshot() const {
    std::lock_guard lock(configs_lock_);
    return configs_;
}

VoidResult WebhookManager::enqueue(WebhookEvent event) {
    event.variables.insert_or_assign("event_time", unix_seconds_text());
    // Counted before the send: the sender task may take the request at once, and its decrement on
    // a count still at 0 would wrap the unsigned value.
    queued_.fetch_add(1);
    if (!sender_.send(std::move(event))) {
        queued_.fetch_sub(1);
        return fail(ErrorKind::GeneralFailure, "channel closed");
    }
    return {};
}

std::uint64_t WebhookManager::pending() const {
    std::shared_lock lock(pending_lock_);
    return pending_;
}

std::optional<ChannelReceiver<WebhookEvent>> WebhookManager::take_receiver() {
    auto receiver = std::move(receiver_);
    // A moved-from optional still counts as holding a value; without the reset a second call would
    // hand out a hollow receiver.
    receiver_.reset();
    return receiver;
}

WebhookManager& webhook_manager() {
    // The initializer of a static runs once even under concurrent first calls, so one sender task
    // is spawned. It keeps a reference to the manager, which is static and outlives this call.
    static WebhookManager& manager = [] () -> WebhookManager& {
        static WebhookManager built(get_data_dir());
        if (auto receiver = built.take_receiver()) {
            main_runtime().spawn(run_webhook_sender(built, std::move(*receiver)));
        }
        return built;
    }();
    return manager;
}

std::string unix_seconds_text() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return std::to_string(seconds < 0 ? 0 : seconds);
}

}  // namespace cloudapi::webhooks
