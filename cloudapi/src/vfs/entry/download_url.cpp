/*
 * Answers an entry's download URL from records kept in the state its copies share, and asks the
 * storage only when no record will do. get_download_url_cached picks the record under the entry's
 * URL lock; fetch_download_url gets a new one and stores it, either while the caller waits or in a
 * background task behind a fallback record.
 */
#include "vfs/entry/download_url.hpp"

#include <algorithm>
#include <utility>

#include "vfs/provider/api.hpp"
#include "vfs/entry/state.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::vfs::entry {

using kit::CoreError;
using kit::DownloadFailure;
using kit::FileTime;
using kit::Result;
using kit::Task;
using kit::clock;
using kit::filetime_from_system_clock;
using kit::kFileTimeTicksPerSecond;
using kit::spawn;

namespace {

// Takes the entry by value, because the spawned task can outlive the reference its starter was
// given.
Task<void> refresh_download_url(Entry entry) {
    auto fetched = co_await fetch_download_url(entry);
    (void)fetched;
    // Lowered after a failed fetch too; left up, it would block each later refresh of this entry.
    entry.set_shared_flag(FlagCell::DownloadUrlRefreshing, false);
}

}  // namespace

FileTime download_url_now() { return filetime_from_system_clock(clock().system_now()); }

// Whole seconds left, rounded down: an expiry 1.5 seconds ahead gives 1. A record without an
// expiry time counts as expired here, so callers must treat that case first.
std::uint64_t remaining_validity(const provider::DownloadUrl& record, FileTime now) {
    const FileTime expire = record.expire_time.value_or(0);
    if (expire < now) return 0;
    return (expire - now) / kFileTimeTicksPerSecond;
}

void prune_download_urls(std::vector<provider::DownloadUrl>& records, FileTime now) {
    std::erase_if(records, [now](const provider::DownloadUrl& record) {
        // Records without an expiry time stay.
        return record.expire_time && *record.expire_time < now + kDownloadUrlKeepTicks;
    });
}

CoreError download_error(std::string text) {
    return CoreError::download(DownloadFailure::Case::Recoverable, std::move(text));
}

std::vector<provider::DownloadUrl> Entry::get_download_urls() const {
    return state_->read_extra(&EntryExtra::download_urls);
}

void Entry::store_download_url(provider::DownloadUrl record, FileTime now) {
    state_->extra.get().download_urls.with_write([&](std::vector<provider::DownloadUrl>& records) {
        // Pruned before the push, so the new record is kept even when its own life is short.
        prune_download_urls(records, now);
        records.push_back(std::move(record));
    });
}

void Entry::replace_download_url(std::string_view url, provider::DownloadUrl record) {
    state_->extra.get().download_urls.with_write([&](std::vector<provider::DownloadUrl>& records) {
        std::erase_if(records, [url](const provider::DownloadUrl& r) { return r.url == url; });
        records.push_back(std::move(record));
    });
}

void Entry::replace_single_record(provider::DownloadUrl record) {
    std::vector<provider::DownloadUrl> only{std::move(record)};
    state_->write_extra(&EntryExtra::download_urls, std::move(only));
}

void Entry::clear_download_urls() { state_->reset_extra(&EntryExtra::download_urls); }

Task<Result<provider::DownloadUrl>> fetch_download_url(const Entry& entry) {
    const auto storage = entry.get_api();
    auto fetched = co_await storage->get_download_url(entry);
    if (!fetched) co_return fetched;
    Entry target = entry;
    target.store_download_url(*fetched, download_url_now());
    co_return fetched;
}

void refresh_download_url_in_background(const Entry& entry) {
    Entry target = entry;
    // Only the call that raises the flag starts a task, so an entry has one background refresh at
    // a time.
    if (!target.raise_shared_flag(FlagCell::DownloadUrlRefreshing)) return;
    spawn(refresh_download_url(std::move(target)));
}

Task<Result<provider::DownloadUrl>> get_download_url_cached(const Entry& entry) {
    // Held through the fetch below, so callers that waited find the record it stored instead of
    // fetching again.
    auto guard = co_await entry.download_url_lock().lock();
    const FileTime now = download_url_now();
    std::optional<provider::DownloadUrl> answer;
    std::optional<provider::DownloadUrl> fallback;
    std::uint64_t best = 0;
    // The loop runs over a copy, so moving a record out leaves the stored list whole.
    for (auto& record : entry.get_download_urls()) {
        if (!record.expire_time) {
            answer = std::move(record);
            break;
        }
        best = std::max(best, remaining_validity(record, now));
        if (best > kDownloadUrlReuseSeconds) {
            answer = std::move(record);
            break;
        }
        if (best >= 1) fallback = std::move(record);
    }
    if (answer) co_return std::move(*answer);
    if (fallback) {
        // The refresh does not take the URL lock held here, and its record serves later calls.
        refresh_download_url_in_background(entry);
        co_return std::move(*fallback);
    }
    auto fetched = co_await fetch_download_url(entry);
    // Whatever kind the storage's error had, the caller gets a recoverable download failure with
    // its text.
    if (!fetched) co_return std::unexpected(download_error(fetched.error().display()));
    co_return fetched;
}

}  // namespace cloudapi::vfs::entry
