/*
 * Answers for the root of the tree from an in-memory list of entries, and refuses folder, file,
 * rename, move and delete requests with an error. The list and the download settings sit in one
 * Shared block that clones point to, so an entry recorded through one handle shows up in the
 * others. A space query lists the folders below a path, starts one detached task per account and
 * waits for the last answer or a deadline. Those tasks and the waiter meet in a SpaceSums, which
 * is reference-counted because a slow task can outlive the query.
 */
#include "vfs/provider/base_fs_api.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "vfs/fs_listing.hpp"
#include "vfs/virtual_file_system.hpp"
#include "kit/async_event.hpp"
#include "kit/clock.hpp"
#include "kit/vpath.hpp"
#include "kit/on_strand.hpp"

namespace cloudapi::vfs::provider {

using kit::AsyncEvent;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::clock;
using kit::fail;
using kit::on_strand;
using entry::Entry;
using entry::EntryPtr;

namespace {

constexpr const char* kName = "BaseFsApi";

// The figures of the accounts that answered in time. Late answers find the
// sums closed and are dropped.
struct SpaceSums {
    // Guards closed, pending and the three sums, which the account tasks and the waiting query
    // both touch.
    std::mutex mutex;
    bool closed = false;
    std::size_t pending = 0;
    std::int64_t total = 0;
    std::int64_t used = 0;
    std::int64_t free = 0;
    AsyncEvent all_answered;

    // Adds with a ceiling instead of overflowing. A figure above the int64 maximum turns negative
    // in the cast and is skipped like zero. The sum starts at 0 and only grows, so max - sum
    // cannot overflow: with the sum at max - 5, a value of 10 exceeds the remaining 5 and the sum
    // becomes max.
    static void add(std::int64_t& sum, std::uint64_t figure) {
        const auto value = static_cast<std::int64_t>(figure);
        if (value <= 0) return;
        sum = value > std::numeric_limits<std::int64_t>::max() - sum
                  ? std::numeric_limits<std::int64_t>::max()
                  : sum + value;
    }
};

// Takes its arguments by value so that the coroutine frame owns them after the query that spawned
// it has returned. The lock is taken only after the awaited answer, so the mutex is never held
// across a suspension.
Task<void> ask_space(std::shared_ptr<SpaceSums> sums, EntryPtr account_folder) {
    std::optional<SpaceInfo> info;
    try {
        const auto storage = account_folder->get_api();
        auto answer = co_await storage->get_space_info(*account_folder);
        if (answer) info = *answer;
    } catch (...) {
        // An account whose query ends abnormally contributes nothing.
    }
    std::lock_guard lock(sums->mutex);
    if (!sums->closed && info) {
        SpaceSums::add(sums->total, info->total);
        SpaceSums::add(sums->used, info->used);
        SpaceSums::add(sums->free, info->free);
    }
    // Counts down for failed and late queries too; otherwise one failing account would hold the
    // waiter until the deadline.
    if (--sums->pending == 0) sums->all_answered.set();
}

}  // namespace

BaseFsApi::BaseFsApi() : BaseFsApi(std::make_shared<Shared>()) {}

BaseFsApi::BaseFsApi(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

std::string BaseFsApi::debug_text() const {
    const auto files = shared_->files.get();
    std::string list;
    for (const auto& entry : files) {
        if (!list.empty()) list += ", ";
        list += entry->debug_text();
    }
    // Qualified because the member debug_text hides the free function that formats the settings.
    return fmt::format("BaseFsApi {{ files: [{}], downloader_config: {} }}", list,
                       cloudapi::vfs::provider::debug_text(shared_->downloader_config.get()));
}

std::unique_ptr<CloudProvider> BaseFsApi::clone_box() const {
    // The sharing constructor is private, out of reach of std::make_unique, hence the plain new.
    return std::unique_ptr<CloudProvider>(new BaseFsApi(shared_));
}

std::string BaseFsApi::api_name() const { return kName; }
std::string BaseFsApi::api_user() const { return {}; }
std::string BaseFsApi::user_name() const { return {}; }
std::string BaseFsApi::root_id() const { return "QUILMAR_ROOT"; }
std::uint8_t BaseFsApi::storage_kind() const { return 3; }
std::uint8_t BaseFsApi::hash_kind() const { return 3; }
bool BaseFsApi::skip_account_sync() const { return true; }
bool BaseFsApi::bypass_dir_cache() const { return true; }

bool BaseFsApi::is_same_api(std::string_view name, std::string_view user) const {
    return name == kName && user.empty();
}

VoidResult BaseFsApi::on_entry_created(EntryPtr entry) {
    shared_->files.with_write([&](std::vector<EntryPtr>& files) {
        files.push_back(std::move(entry));
    });
    return {};
}

// Matching entries are moved into a local vector that is declared outside the write callback, so
// the references to them are released after the callback has ended, not while the list is being
// changed.
void BaseFsApi::on_entry_removed(std::string_view path) {
    const VPath removed(path);
    std::vector<EntryPtr> dropped;
    shared_->files.with_write([&](std::vector<EntryPtr>& files) {
        // The stable form keeps the remaining entries in the order get_subfiles lists them:
        // removing /b from /a, /b, /c leaves /a, /c.
        const auto keep_end = std::stable_partition(files.begin(), files.end(), [&](const EntryPtr& e) {
            return VPath(e->get_path()) != removed;
        });
        dropped.assign(std::make_move_iterator(keep_end), std::make_move_iterator(files.end()));
        files.erase(keep_end, files.end());
    });
}

CloudAPIDownloaderConfig BaseFsApi::downloader_config() const {
    return shared_->downloader_config.get();
}

// A failed listing is returned as the error, while a path without account folders gives zeros.
// Accounts that fail or answer too late are left out of the sums without any sign in the result.
Task<Result<SpaceInfo>> BaseFsApi::get_space_info(const Entry& entry) {
    auto children = co_await cloudapi::vfs::get_subfiles(*get_file_system(), std::nullopt, entry.get_path(),
                                                    false, false, false);
    if (!children) co_return std::unexpected(children.error());

    auto sums = std::make_shared<SpaceSums>();
    std::vector<EntryPtr> accounts;
    for (const auto& child : *children) {
        if (is_cloud_account_folder(*child)) accounts.push_back(child);
    }
    if (accounts.empty()) co_return SpaceInfo{};
    // Must be set before the first task is spawned: a task that finished earlier would decrement
    // from 0 and wrap round, and the event would not be set by the last answer.
    sums->pending = accounts.size();

    // One deadline for the whole group, so the wait does not grow with the number of accounts.
    // With answers after 200, 900 and 4000 ms, the query ends at 1500 ms with the first two
    // counted.
    const auto deadline = clock().now() + kSpaceQueryLimit;
    const auto executor = co_await boost::asio::this_coro::executor;
    for (auto& account : accounts) {
        boost::asio::co_spawn(executor, ask_space(sums, std::move(account)),
                              boost::asio::detached);
    }
    {
        using namespace boost::asio::experimental::awaitable_operators;
        // Ends when either side completes and cancels the other. The account tasks are not part of
        // this wait and run on after the deadline.
        co_await on_strand(sums->all_answered.wait() || clock().sleep_until(deadline));
    }
    // Closing and reading under one lock means each account is counted with all three figures or
    // not at all.
    std::lock_guard lock(sums->mutex);
    sums->closed = true;
    co_return SpaceInfo{static_cast<std::uint64_t>(sums->total),
                        static_cast<std::uint64_t>(sums->used),
                        static_cast<std::uint64_t>(sums->free)};
}

Task<Result<EntryPtr>> BaseFsApi::create_folder(const Entry&, std::string) {
    co_return fail(ErrorKind::Unsupported, "create_folder is not supported");
}

Task<VoidResult> BaseFsApi::delete_entry(const Entry& entry, bool) {
    co_return fail(ErrorKind::Unsupported,
                   "delete operation under " + entry.get_path() + " is not supported");
}

Task<VoidResult> BaseFsApi::delete_by_id(std::string id, bool) {
    co_return fail(ErrorKind::Unsupported, "delete " + id + " by id is not supported");
}

Task<VoidResult> BaseFsApi::rename_entry(const Entry& entry, std::string, NameTaken) {
    co_return fail(ErrorKind::Unsupported,
                   "rename operation of " + entry.get_path() + " is not supported");
}

Task<VoidResult> BaseFsApi::move_entry(const Entry&, const Entry&, std::string, NameTaken) {
    co_return fail(ErrorKind::Unsupported, "move file not supported");
}

// Works in two passes: the first finds the remembered entry with the folder's id, the second
// collects the entries directly below that entry's path. The path comes from the list, not from
// the argument, so a folder that was never recorded, the root included, gives NotFound. With /,
// /Work and /Work/x recorded, the id of / yields only /Work.
Task<Result<EntryList>> BaseFsApi::get_subfiles(const Entry& folder) {
    const std::string id = folder.get_id();
    std::optional<std::string> folder_path;
    shared_->files.with_read([&](const std::vector<EntryPtr>& files) {
        for (const auto& e : files) {
            if (e->get_id() == id) {
                folder_path = e->get_path();
                return;
            }
        }
    });
    if (!folder_path) {
        co_return fail(ErrorKind::NotFound,
                       "get_subfiles of " + folder.get_path() + ", path not found");
    }
    const VPath parent(*folder_path);
    EntryList children;
    shared_->files.with_read([&](const std::vector<EntryPtr>& files) {
        for (const auto& e : files) {
            const VPath path(e->get_path());
            // The root test comes first so that / cannot be listed as its own child, whatever
            // parent() gives for it.
            if (!path.is_root() && path.parent() == parent) children.push_back(e);
        }
    });
    co_return children;
}

Task<Result<DownloadUrl>> BaseFsApi::get_download_url(const Entry& entry) {
    co_return fail(ErrorKind::Unsupported,
                   "get_download_url is not supported for " + entry.get_path());
}

Task<Result<EntryPtr>> BaseFsApi::create_file(const Entry&, std::string, std::uint64_t,
                                              std::uint32_t, bool) {
    // Refused as PermissionDenied, where the other refused operations report Unsupported; callers
    // that tell error kinds apart see the difference.
    co_return fail(ErrorKind::PermissionDenied, "unable to create file here");
}

bool is_cloud_account_folder(const Entry& entry) {
    return entry.get_api()->is_cloud_account() && entry.is_dir();
}

}  // namespace cloudapi::vfs::provider
