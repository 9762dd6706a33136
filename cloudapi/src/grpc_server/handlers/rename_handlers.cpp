#include "grpc_server/handlers/rename_handlers.hpp"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vfs/provider/api.hpp"
#include "cache/dir_cache/dir_cache.hpp"
#include "vfs/entry/attached.hpp"
#include "vfs/entry/name_rule.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/entry/open_followers.hpp"
#include "vfs/entry/rename.hpp"
#include "vfs/fs/name_locks.hpp"
#include "vfs/fs/rename.hpp"
#include "vfs/fs_listing.hpp"
#include "grpc_server/handler_support.hpp"
#include "kit/logging/logging.hpp"
#include "kit/run_to_end.hpp"
#include "kit/vpath.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::grpc_server::handlers {

using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::fail;
using kit::run_to_end;
using kit::VPath;
using kit::VoidResult;
using vfs::VirtualFileSystem;
using vfs::provider::NameTaken;
using vfs::get_file_system;
using vfs::get_parent_path;
using vfs::entry::Entry;
using vfs::entry::EntryPtr;
using vfs::entry::encryption_state;
using vfs::entry::follow_renamed;
using vfs::entry::open_followers_of;
using vfs::entry::rename_api;
using vfs::fs::NameHold;
using vfs::fs::hold_names;
using vfs::fs::rename_by_path;
using vfs::fs::rename_path_in_queue;

namespace {

constexpr const char* kFsTarget = "cloudapi::fs";

using Rename = std::pair<EntryPtr, std::string>;

// The entries of one account and their new names, in request order.
struct AccountBatch {
    std::vector<Rename> renames;
};

// The renames of RenameFiles hold the names they touch (old and new) from
// their check to their last change, as every change of the tree does, so
// that another caller cannot bring a file under the new name meanwhile.
std::vector<std::string> names_of(const std::vector<Rename>& renames) {
    std::vector<std::string> names;
    for (const auto& [entry, name] : renames) {
        const std::string path = entry->get_path();
        names.push_back(path);
        if (auto parent = get_parent_path(path)) names.push_back(join_paths(*parent, name));
    }
    return names;
}

// Refuses a new name the tree already holds in the entry's folder: the
// storage's own refusal does not see a file that exists only here so far
// (its content waiting for its upload).
Task<VoidResult> refuse_taken_name(VirtualFileSystem& fs, const EntryPtr& entry, const std::string& name) {
    auto parent = get_parent_path(entry->get_path());
    if (!parent) co_return std::unexpected(std::move(parent.error()));
    auto siblings = co_await vfs::get_subfiles(fs, std::nullopt, *parent, false, true, true);
    if (!siblings) co_return std::unexpected(std::move(siblings.error()));
    auto named = vfs::entry::target_for_name(*entry->get_api(), *siblings, name, entry.get());
    if (!named) co_return std::unexpected(std::move(named.error()));
    if (named->existing) co_return fail(ErrorKind::AlreadyExists, "rename " + name + " failed, file name exists");
    co_return VoidResult{};
}

// One rename of a RenameFiles item that goes alone through the entry.
// Only a missing parent ends the whole call (an error in the result);
// every other failure is the item's.
Task<Result<VoidResult>> rename_alone_held(VirtualFileSystem& fs, EntryPtr entry, std::string path,
                                           std::string name) {
    std::vector<Rename> renames{Rename{entry, name}};
    auto names = names_of(renames);
    const NameHold hold = co_await hold_names(std::move(names));
    auto free = co_await refuse_taken_name(fs, entry, name);
    if (!free) co_return free;
    auto renamed = co_await rename_api(*entry, name, true, NameTaken::MustBeFree);
    if (!renamed) co_return VoidResult(std::move(renamed));
    auto parent = get_parent_path(path);
    if (!parent) co_return std::unexpected(std::move(parent.error()));
    co_await rename_path_in_queue(fs, entry, path, join_paths(*parent, name), true);
    co_return VoidResult{};
}

// Once begun, a rename runs to its end whatever the caller does.
Task<Result<VoidResult>> rename_alone(VirtualFileSystem& fs, const EntryPtr& entry, const std::string& path,
                                      const std::string& name) {
    co_return co_await run_to_end(rename_alone_held(fs, entry, path, name));
}

// One account's batch under the names of all its items: the items whose new
// name is taken (in the tree, or by an earlier item) are refused, one
// storage call renames the rest, then the bookkeeping of every entry; a
// failed call expires the entries' folders instead.
Task<Result<VoidResult>> rename_batch_held(VirtualFileSystem& fs, AccountBatch given) {
    auto names = names_of(given.renames);
    const NameHold hold = co_await hold_names(std::move(names));
    VoidResult refused;
    AccountBatch batch;
    std::set<std::string> claimed;
    for (auto& [entry, name] : given.renames) {
        auto free = co_await refuse_taken_name(fs, entry, name);
        const auto parent = get_parent_path(entry->get_path());
        const std::string target = vfs::entry::alike_path(join_paths(parent ? *parent : std::string(), name));
        if (free && !claimed.insert(target).second) {
            free = fail(ErrorKind::AlreadyExists, "rename " + name + " failed, file name exists");
        }
        if (!free) {
            refused = std::move(free);
            continue;
        }
        batch.renames.emplace_back(std::move(entry), std::move(name));
    }
    if (batch.renames.empty()) co_return refused;
    const auto storage = batch.renames.front().first->get_api();
    std::vector<std::pair<Entry, std::string>> request;
    // Taken before the storage gives the files their new ids.
    std::vector<std::vector<EntryPtr>> followers;
    for (const auto& [entry, name] : batch.renames) {
        request.emplace_back(*entry, name);
        followers.push_back(open_followers_of(*entry));
    }
    auto renamed = co_await storage->rename_entries(std::move(request));
    if (!renamed) {
        std::set<VPath> folders;
        for (const auto& [entry, name] : batch.renames) {
            folders.insert(VPath(entry->get_path()).parent());
        }
        for (const auto& folder : folders) (void)co_await fs.dir_cache.expire_item(folder);
        co_return VoidResult(std::move(renamed));
    }
    for (std::size_t i = 0; i < batch.renames.size(); ++i) {
        auto& [entry, name] = batch.renames[i];
        const std::string old_path = entry->get_path();
        auto parent = get_parent_path(old_path);
        if (!parent) co_return std::unexpected(std::move(parent.error()));
        std::string new_path = join_paths(*parent, name);
        entry->set_name(name);
        follow_renamed(followers[i], *entry);
        co_await rename_path_in_queue(fs, entry, old_path, std::move(new_path), true);
    }
    co_return refused;
}

Task<Result<VoidResult>> rename_batch(VirtualFileSystem& fs, AccountBatch batch) {
    co_return co_await run_to_end(rename_batch_held(fs, std::move(batch)));
}

}  // namespace

Task<CallResult> rename_file(CallRequest call) {
    const auto& request = request_of<tavrin::RenameFileRequest>(call);
    auto parent = get_parent_path(request.the_file_path());
    if (!parent) co_return std::unexpected(Status{StatusCode::NotFound, "parent not foud", {}});
    if (auto checked = check_request_path(request.the_file_path()); !checked) {
        co_return failed(std::move(checked.error()));
    }
    if (auto checked = check_new_name(request.new_name()); !checked) {
        co_return failed(std::move(checked.error()));
    }
    auto renamed = co_await rename_by_path(*get_file_system(), grpc_client_process(),
                                           request.the_file_path(),
                                           join_paths(*parent, request.new_name()), true);
    if (!renamed) co_return failed(std::move(renamed.error()));
    co_return reply_with(operation_succeeded({slash_path(*renamed)}));
}

Task<CallResult> rename_files(CallRequest call) {
    const auto& request = request_of<tavrin::RenameFilesRequest>(call);
    auto& fs = *get_file_system();
    VoidResult last_error;
    std::vector<std::pair<std::string, std::string>> account_order;
    std::map<std::pair<std::string, std::string>, AccountBatch> batches;

    for (const auto& item : request.rename_files()) {
        const std::string& name = item.new_name();
        if (auto checked = check_new_name(name); !checked) {
            last_error = std::move(checked);
            continue;
        }
        if (auto checked = check_request_path(item.the_file_path()); !checked) {
            last_error = std::move(checked);
            continue;
        }
        auto found = co_await find_entry(item.the_file_path());
        if (!found) {
            last_error = std::unexpected(std::move(found.error()));
            continue;
        }
        const EntryPtr entry = std::move(*found);
        // Stored as written, or refused where the storage would hold another name.
        if (auto storable = vfs::entry::check_new_name(*entry->get_api(), name); !storable) {
            last_error = std::move(storable);
            continue;
        }
        if (encryption_state(*entry) == 1) {
            TV_ERROR(kFsTarget, "rename {} failed, file is encrypted but not unlocked",
                     entry->get_name());
            continue;
        }
        if (!entry->qualify_id() && !entry->get_local_entry()) {
            std::pair<std::string, std::string> account{entry->api_name(), entry->api_user()};
            auto [at, added] = batches.try_emplace(account);
            if (added) account_order.push_back(account);
            at->second.renames.emplace_back(entry, name);
            continue;
        }
        auto alone = co_await rename_alone(fs, entry, item.the_file_path(), name);
        if (!alone) co_return failed(std::move(alone.error()));
        if (!*alone) last_error = std::move(*alone);
    }

    for (const auto& account : account_order) {
        auto done = co_await rename_batch(fs, std::move(batches.at(account)));
        if (!done) co_return failed(std::move(done.error()));
        if (!*done) last_error = std::move(*done);
    }
    if (!last_error) co_return failed(std::move(last_error.error()));
    co_return reply_with(operation_succeeded());
}

}  // namespace cloudapi::grpc_server::handlers
