/*
 * Answers status questions by reading the account client, start-up status, settings, platform and
 * caches at the time of the call. Nothing is stored between calls, and no lock spans the readings,
 * so the figures in one reply may stem from slightly different moments. Work that may block, such
 * as reading the operating system's details or querying the database, goes through spawn_blocking
 * so that it does not hold up the coroutine threads.
 */
#include "grpc_server/handlers/system_info_handlers.hpp"

#include <chrono>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <google/protobuf/empty.pb.h>

#include "accounts/quilmar_client.hpp"
#include "kit/data_dir.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/fh_table.hpp"
#include "kit/globalvars.hpp"
#include "grpc_server/handler_support.hpp"
#include "grpc_server/user_name_mask.hpp"
#include "vfs/path_index.hpp"
#include "platform/os_info.hpp"
#include "platform/processes.hpp"
#include "platform/system_resources.hpp"
#include "settings/system_settings.hpp"
#include "tavrin.pb.h"
#include "kit/clock.hpp"
#include "kit/filetime.hpp"
#include "kit/runtime.hpp"
#include "kit/utf8.hpp"

namespace cloudapi::grpc_server::handlers {

using accounts::QuilmarClient;
using accounts::quilmar_client;
using cache::dir_cache::dir_cache;
using kit::FileTime;
using kit::PRODUCT_NAME;
using kit::StartupStatus;
using kit::Task;
using kit::clock;
using kit::current_process_id;
using kit::filetime_now;
using kit::get_build_time;
using kit::get_process_start_time;
using kit::get_startup_status;
using kit::get_version;
using kit::kFileTimeTicksPerSecond;
using kit::kLibraryBuildTime;
using kit::kLibraryVersion;
using kit::spawn_blocking;
using kit::utf8_lossy;
using settings::SystemSettings;
using settings::get_system_settings;
using vfs::fh_table;
using vfs::path_index;

namespace {

// Processor use is measured over this interval.
constexpr auto kCpuSampleInterval = std::chrono::milliseconds(200);

Task<CallResult> get_system_info(CallRequest) {
    const QuilmarClient& client = quilmar_client();
    const auto user_name = client.get_account_user_name();
    // Read once, so that the ready flag, the message and the error flag of a reply belong to the
    // same status.
    const StartupStatus status = get_startup_status();
    tavrin::SystemInfoResult result;
    result.set_is_logged_in(client.is_logged_in());
    // The name is masked first and then made valid UTF-8, which protobuf string fields require;
    // without a known name the field is empty.
    result.set_user_name(user_name ? utf8_lossy(mask_user_name(*user_name)) : std::string());
    result.set_is_system_ready(status.ready);
    if (status.message) {
        result.set_system_message(utf8_lossy(*status.message));
    }
    result.set_has_error(status.failed);
    co_return reply_with(std::move(result));
}

Task<CallResult> get_runtime_info(CallRequest) {
    const platform::OsInfo os = co_await spawn_blocking([] { return platform::read_os_info(); });
    const SystemSettings settings = get_system_settings();
    tavrin::RuntimeInfoResult result;
    // A device named "nas" appears in parentheses directly after the product name, as in
    // "Product(nas)".
    result.set_product_name(fmt::format("{}({})", PRODUCT_NAME, utf8_lossy(settings.device_name)));
    result.set_product_version(fmt::format("{} Build {}", get_version(), get_build_time()));
    result.set_cloudapi_version(fmt::format("{} Build {}", kLibraryVersion, kLibraryBuildTime));
    result.set_os_info(utf8_lossy(platform::describe_os(os)));
    co_return reply_with(std::move(result));
}

// Seconds since the process started, taken from wall-clock times. If the clock was set back to or
// before the start, the result is 0 rather than a wrapped or negative difference.
double uptime_seconds() {
    const FileTime started = get_process_start_time();
    const FileTime now = filetime_now();
    if (now <= started) {
        return 0.0;
    }
    return static_cast<double>(now - started) / static_cast<double>(kFileTimeTicksPerSecond);
}

// Processor use needs two readings some time apart, so every call takes at least the sample
// interval before it answers.
Task<CallResult> get_running_info(CallRequest) {
    const std::uint32_t pid = current_process_id();
    const auto before = platform::read_process_usage(pid);
    const auto sample_start = std::chrono::steady_clock::now();
    co_await clock().sleep(kCpuSampleInterval);
    const auto after = platform::read_process_usage(pid);
    // The real elapsed time is measured because the sleep may last longer than asked; assuming
    // exactly 200 ms would then overstate the use.
    const auto elapsed = std::chrono::steady_clock::now() - sample_start;

    tavrin::RunningInfoResult result;
    // If either reading failed, both fields stay at their protobuf default 0 and the rest of the
    // reply is still filled.
    if (before && after) {
        // Dividing by the processor count relates the figure to the whole machine: 200 on 8
        // logical processors is reported as 25.
        result.set_cpu_usage(platform::cpu_usage_percent(*before, *after, elapsed) /
                             platform::logical_processor_count());
        // Shifting by 10 divides by 1024: 5,242,880 bytes become 5120.
        result.set_memory_usage_kb(after->memory_bytes >> 10);
    }
    result.set_db_dir_cache_count(co_await count_persisted_folders());
    result.set_uptime_secs(uptime_seconds());
    result.set_open_file_count(fh_table().size());
    result.set_dir_cache_count(dir_cache().size());
    result.set_temp_file_count(path_index().size());
    co_return reply_with(std::move(result));
}

}  // namespace

Task<std::uint64_t> count_persisted_folders() {
    auto count = []() -> std::uint64_t {
        auto connection = dir_cache().get_db_connection();
        if (!connection) {
            return 0;
        }
        auto rows = (*connection)->query("SELECT COUNT(*) FROM cached_item", {}, true);
        // The emptiness checks must come before front(), which is undefined on an empty container.
        if (!rows || rows->empty() || rows->front().empty()) {
            return 0;
        }
        // get_if gives null when the column holds another type than a 64-bit integer, and the sign
        // check keeps a negative value from turning into a huge unsigned one.
        const auto* value = std::get_if<std::int64_t>(&rows->front().front());
        return value != nullptr && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
    };
    co_return co_await spawn_blocking(count);
}

void register_system_info_handlers(Service& service) {
    service.add_unary("GetSystemInfo", get_system_info);
    service.add_unary("GetRuntimeInfo", get_runtime_info);
    service.add_unary("GetRunningInfo", get_running_info);
}

}  // namespace cloudapi::grpc_server::handlers
