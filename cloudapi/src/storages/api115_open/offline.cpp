/*
 * Submits links for cloud download, removes tasks and lists them as OfflineFile records. Adding
 * runs in stages: the texts become clean links, the links go out in batches, and the results that
 * carry an info hash pass to a background watch. That watch polls the task list and the target
 * folder and sends a change event once a finished download shows up there. Both listing methods
 * fetch the quota first, then the task pages, and convert tasks through offline_file_of and
 * figures through clamp_to_int32.
 */
#include "storages/api115_open/offline.hpp"

#include <chrono>
#include <limits>
#include <memory>
#include <utility>

#include <re2/re2.h>

#include "storages/api115_open/request_policy.hpp"
#include "vfs/change_events.hpp"
#include "vfs/fs/process_info.hpp"
#include "vfs/fs_listing.hpp"
#include "kit/logging/logging.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::storages::api115_open {

using http_client::FormFields;
using http_client::HttpMethod;
using kit::CoreError;
using kit::OrderedJson;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::clock;
using kit::current_runtime;
using kit::fail;
using vfs::ChangeEvent;
using vfs::get_file_system;
using vfs::get_subfiles;
using vfs::send_change_event;
using vfs::entry::Entry;
using vfs::fs::ProcessInfo;
using vfs::fs::new_process_info;
using vfs::provider::OfflineFile;
using vfs::provider::OfflineFileList;
using vfs::provider::OfflineFileStatus;

namespace {

// With the pause before each round, the watch looks about 10 and 20 seconds after the add and then
// ends, even if downloads are still running.
constexpr int kWatchRounds = 2;
constexpr std::chrono::seconds kWatchPause{10};

// Unicode's White_Space characters.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Reads the length from the lead byte's high bits: 0x41 gives 1, 0xC2 gives 2, 0xE3 gives 3.
// Continuation bytes (0x80 to 0xBF) and bytes from 0xF8 up give 0, which callers treat as broken.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

// The code point of a whole UTF-8 sequence of `length` bytes at `pos`.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t length) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (length == 1) return lead;
    // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and
    // 4. For E3 80 80 the lead gives 3, and two steps of six bits make it 0x3000, the ideographic
    // space.
    char32_t c = lead & (0x3F >> (length - 1));
    for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    return c;
}

// A broken sequence at either end counts as no white space.
std::string_view trim_unicode_space(std::string_view text) {
    // The result is a view into the caller's text, so that text must outlive it.
    for (;;) {
        if (text.empty()) return text;
        const std::size_t length = sequence_length(static_cast<unsigned char>(text.front()));
        // Both length tests must come before decode_at, which reads that many bytes without
        // checking the end of the text.
        if (length == 0 || length > text.size() || !is_unicode_space(decode_at(text, 0, length))) break;
        text.remove_prefix(length);
    }
    for (;;) {
        if (text.empty()) return text;
        // Step back to the lead byte of the last sequence.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const std::size_t length = text.size() - start;
        // The bytes from start to the end must be exactly as many as the lead byte announces. A
        // text ending in E3 80 has two where three are announced, so trimming stops there.
        if (sequence_length(static_cast<unsigned char>(text[start])) != length ||
            !is_unicode_space(decode_at(text, start, length))) {
            break;
        }
        text.remove_suffix(length);
    }
    return text;
}

// What the background watch needs, held by value or shared ownership because the watch goes on
// after add_offline_files has returned.
struct WatchState {
    std::vector<OfflineAddResult> watched;
    std::string folder_path;
    std::shared_ptr<Cloud115OpenAPI> api;
};

Task<void> watch_offline_tasks_115open(WatchState state) {
    // The loop ends early once every watched hash has been found.
    for (int round = 0; round < kWatchRounds && !state.watched.empty(); ++round) {
        co_await clock().sleep(kWatchPause);
        // Only the first task page is read, so a task on a later page is not noticed. An error
        // here ends the watch for good, whereas a failed folder listing below costs just that
        // round.
        auto page = co_await get_offline_task_page_115open(*state.api, 1);
        if (!page) co_return;
        auto fs = get_file_system();
        std::optional<ProcessInfo> process = new_process_info("OfflineDownload");
        auto children = co_await get_subfiles(*fs, std::move(process), state.folder_path, true, false, false);
        if (!children) continue;
        for (const auto& task : page->tasks) {
            // Status 2 is the one treated as finished here; offline_file_of turns the same value
            // into state 3.
            if (task.status != 2) continue;
            for (const auto& child : *children) {
                // Task and file are tied together by name alone. A finished task whose file is not
                // yet in the folder listing stays watched for the next round.
                if (child->get_name() != task.name) continue;
                std::erase_if(state.watched, [&](const OfflineAddResult& r) { return r.info_hash == task.info_hash; });
                send_change_event(*fs, ChangeEvent::created(child->get_path(), child->is_dir()), true);
                break;
            }
        }
    }
}

}  // namespace

std::vector<std::string> offline_links(const std::vector<std::string>& texts) {
    // Compiled once and shared by later calls. The base32 form must be in upper case, while the
    // hex form may use either; a line that fits neither passes through unchanged.
    static const RE2 info_hash("^[A-Z2-7]{32}$|^[A-Fa-f\\d]{40}$");
    std::vector<std::string> links;
    for (const auto& text : texts) {
        std::string_view rest = text;
        while (!rest.empty()) {
            const auto newline = rest.find('\n');
            // Without a newline, substr takes all that is left, so the last line needs no
            // terminator. "a\r\n\nb" gives "a" and "b": the carriage return is trimmed as white
            // space and the blank line dropped.
            std::string_view line = rest.substr(0, newline);
            rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
            line = trim_unicode_space(line);
            if (line.empty()) continue;
            if (RE2::FullMatch(line, info_hash)) {
                links.push_back("magnet:?xt=urn:btih:" + std::string(line));
            } else {
                links.emplace_back(line);
            }
        }
    }
    return links;
}

// For example, 3000000000 becomes 2147483647, where a plain cast would give a negative number.
std::int32_t clamp_to_int32(std::int64_t value) {
    if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

OfflineFile offline_file_of(const OfflineTask& task) {
    OfflineFile file;
    file.info_hash = task.info_hash;
    file.folder_id = task.wp_path_id;
    file.name = task.name;
    file.url = task.url;
    file.file_id = task.file_id;
    file.add_time = task.add_time;
    file.size = task.size;
    file.percent_done = task.percent_done;
    file.reserved = 0;
    // Widened before adding 1, so the largest 32-bit status cannot overflow. Status -1 becomes 0
    // and 2 becomes 3; status 3 would give 4 and so maps to Unknown.
    const std::int64_t state = static_cast<std::int64_t>(task.status) + 1;
    file.status = state >= 0 && state <= 3 ? static_cast<OfflineFileStatus>(state) : OfflineFileStatus::Unknown;
    return file;
}

Task<Result<OfflineQuotaInfo>> get_offline_quota_115open(const Cloud115OpenAPI& api) {
    OpenCall call;
    call.method = HttpMethod::Get;
    call.path = "/open/offline/get_quota_info";
    co_return co_await call_115open_api<OfflineQuotaInfo>(api, std::move(call), read_offline_quota_info);
}

// Page numbers start at 1 for the callers here that choose the page themselves.
Task<Result<OfflineTaskList>> get_offline_task_page_115open(const Cloud115OpenAPI& api, std::uint32_t page) {
    OpenCall call;
    call.method = HttpMethod::Get;
    call.path = "/open/offline/get_task_list";
    call.query = FormFields{{"page", std::to_string(page)}};
    co_return co_await call_115open_api<OfflineTaskList>(api, std::move(call), read_offline_task_list);
}

}  // namespace cloudapi::storages::api115_open

namespace cloudapi::storages::api115_open {

// Sends the batches one after another and gathers two things across them: the results to watch and
// the first refusal. The watch starts only after all batches have been answered.
Task<VoidResult> Cloud115OpenAPI::add_offline_files(const Entry& to_folder, std::vector<std::string> urls) {
    const auto links = offline_links(urls);
    // Input of nothing but blank lines succeeds without a request.
    if (links.empty()) co_return VoidResult{};
    const std::string folder_id = to_folder.get_id();
    std::vector<OfflineAddResult> watched;
    std::optional<OfflineAddResult> first_refusal;
    bool any_accepted = false;
    // 250 links go out as batches of 115, 115 and 20. Within a batch they are joined by newlines,
    // which is unambiguous because offline_links has already split on them.
    for (std::size_t start = 0; start < links.size(); start += kOfflineBatch) {
        std::string joined;
        for (std::size_t i = start; i < std::min(links.size(), start + kOfflineBatch); ++i) {
            if (i > start) joined += '\n';
            joined += links[i];
        }
        OpenCall call;
        call.method = HttpMethod::Post;
        call.path = "/open/offline/add_task_urls";
        call.form = FormFields{{"urls", std::move(joined)}, {"wp_path_id", folder_id}};
        auto results =
            co_await call_115open_api<std::vector<OfflineAddResult>>(*this, std::move(call), read_offline_add_results);
        // A failed request ends the call at once: later batches are not sent and earlier ones are
        // not taken back.
        if (!results) co_return fail(std::move(results.error()));
        for (auto& result : *results) {
            if (result.state) {
                any_accepted = true;
            } else {
                TV_WARN(kTarget, "115open offline link refused: code {}, message {}, url {}", result.code,
                        result.message, result.url);
                // Copied, not moved, because the same result may still go to the watch list below.
                // Later refusals appear only in the log.
                if (!first_refusal) first_refusal = result;
            }
            // The info hash is what links a result to its task, so a result without one cannot be
            // watched.
            if (result.info_hash) watched.push_back(std::move(result));
        }
    }
    if (!watched.empty()) {
        // The watch gets its own clone of the API object, so it does not depend on this one
        // staying alive. release hands the clone to the shared_ptr, and the cast relies on
        // clone_box returning a Cloud115OpenAPI.
        auto copy = std::shared_ptr<Cloud115OpenAPI>(static_cast<Cloud115OpenAPI*>(clone_box().release()));
        current_runtime().spawn(watch_offline_tasks_115open(WatchState{std::move(watched), to_folder.get_path(),
                                                                       std::move(copy)}));
    }
    // A client told "added" must find its tasks: when the platform refused
    // every link, say why.
    if (!any_accepted && first_refusal) {
        // One accepted link is enough for the call to succeed; otherwise the caller gets the code
        // and message of the first refusal.
        co_return fail(CoreError::cloud_api("115open", user_id(), std::to_string(first_refusal->code),
                                            first_refusal->message));
    }
    co_return VoidResult{};
}

// The hashes are joined by commas here, unlike the newline-joined links of the add request.
// delete_files decides whether the downloaded files go along with the tasks.
Task<VoidResult> Cloud115OpenAPI::remove_offline_files(std::vector<std::string> info_hashes, bool delete_files) {
    std::string joined;
    for (const auto& hash : info_hashes) {
        if (!joined.empty()) joined += ',';
        joined += hash;
    }
    OpenCall call;
    call.method = HttpMethod::Post;
    call.path = "/open/offline/del_task";
    call.form = FormFields{{"info_hash", std::move(joined)}, {"del_source_file", delete_files ? "1" : "0"}};
    auto done = co_await call_115open_api<OrderedJson>(*this, std::move(call), any_value);
    if (!done) co_return fail(std::move(done.error()));
    co_return VoidResult{};
}

// The quota comes first, and if it fails the tasks are not requested, so a returned list has both.
Task<Result<OfflineFileList>> Cloud115OpenAPI::get_offline_files(std::uint32_t page) {
    auto quota = co_await get_offline_quota_115open(*this);
    if (!quota) co_return fail(std::move(quota.error()));
    auto tasks = co_await get_offline_task_page_115open(*this, page);
    if (!tasks) co_return fail(std::move(tasks.error()));
    OfflineFileList list;
    for (const auto& task : tasks->tasks) list.files.push_back(offline_file_of(task));
    list.page = clamp_to_int32(tasks->page);
    list.page_count = clamp_to_int32(tasks->page_count);
    list.total_count = clamp_to_int32(tasks->count);
    // Counts the tasks on this page, whereas total_count is the figure the platform reports.
    list.page_file_count = clamp_to_int32(static_cast<std::int64_t>(tasks->tasks.size()));
    list.quota_count = clamp_to_int32(quota->count);
    list.quota_surplus = clamp_to_int32(quota->surplus);
    co_return list;
}

// Walks the pages and keeps the tasks saved to this folder. The page and total fields stay at
// their defaults, because the platform's figures describe the unfiltered list.
Task<Result<OfflineFileList>> Cloud115OpenAPI::get_offline_files_by_path(const Entry& folder, bool all_pages) {
    auto quota = co_await get_offline_quota_115open(*this);
    if (!quota) co_return fail(std::move(quota.error()));
    const std::string folder_id = folder.get_id();
    OfflineFileList list;
    list.quota_surplus = clamp_to_int32(quota->surplus);
    list.quota_count = clamp_to_int32(quota->count);
    // Starts at 1 so that the first page is fetched before the real count is known. With a count
    // of 3 the loop reads pages 1 to 3 and stops at 4.
    std::int64_t page_count = 1;
    // Pages count up to the platform's page count; a page without tasks
    // ends the walk, and the count never wraps.
    for (std::uint32_t page = 1; page <= page_count; ++page) {
        auto tasks = co_await get_offline_task_page_115open(*this, page);
        if (!tasks) co_return fail(std::move(tasks.error()));
        for (const auto& task : tasks->tasks) {
            // Compares folder ids, so tasks saved to a subfolder do not match.
            if (task.wp_path_id == folder_id) list.files.push_back(offline_file_of(task));
        }
        // Without all_pages only page 1 is searched, so the result may be empty although later
        // pages hold tasks for this folder.
        if (!all_pages || tasks->tasks.empty() || page == std::numeric_limits<std::uint32_t>::max()) break;
        page_count = tasks->page_count;
    }
    co_return list;
}

}  // namespace cloudapi::storages::api115_open
