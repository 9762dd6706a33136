/*
 * Keeps a cloud drive in memory as a flat list of items linked by parent id, and serves the
 * provider operations from it. An operation first passes through enter, which logs the call and
 * may hand back a scripted failure, and only then reads or changes the items; a few run a one-time
 * hook before that. Items, failures, hooks and the call log live in one Shared block under its
 * mutex, which clones use together. The helpers that lock are called before an operation takes the
 * lock itself, and no lock is held across a co_await.
 */
#include "support/fake_provider.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "vfs/local_tmp_file.hpp"
#include "kit/clock.hpp"
#include "kit/text_forms.hpp"

namespace cloudapi::testing {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::Result;
using cloudapi::kit::VoidResult;
using cloudapi::kit::clock;
using cloudapi::kit::debug_quoted;
using cloudapi::kit::fail;
using cloudapi::kit::kUnixEpochFileTime;
using cloudapi::transfers::queue::TransferTask;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::provider::CloudAPIDownloaderConfig;

FakeProvider::FakeProvider() : FakeProvider(Options{}) {}

FakeProvider::FakeProvider(Options options)
    : FakeProvider(std::move(options), std::make_shared<Shared>()) {}

// The delegated constructors pass a fresh Shared; clone_box passes the existing one, so only
// options_ is separate per provider.
FakeProvider::FakeProvider(Options options, std::shared_ptr<Shared> shared)
    : options_(std::move(options)), shared_(std::move(shared)) {}

std::string FakeProvider::add_folder(const std::string& parent_id, const std::string& name) {
    std::lock_guard lock(shared_->mutex);
    // The id is drawn under the same lock as the insertion, so it is not given out twice. Neither
    // the parent nor the name is checked: a folder may hold two items of one name.
    Item item{"f" + std::to_string(shared_->next_id++), parent_id, name, true, {}};
    shared_->items.push_back(item);
    return item.id;
}

std::string FakeProvider::add_file(const std::string& parent_id, const std::string& name,
                                   std::string content) {
    std::lock_guard lock(shared_->mutex);
    Item item{"f" + std::to_string(shared_->next_id++), parent_id, name, false,
              std::move(content)};
    shared_->items.push_back(item);
    return item.id;
}

// Hands out a copy, because a pointer into items could dangle once the lock is released and
// another call adds or erases.
std::optional<FakeProvider::Item> FakeProvider::item(const std::string& id) const {
    std::lock_guard lock(shared_->mutex);
    for (const auto& i : shared_->items) {
        if (i.id == id) return i;
    }
    return std::nullopt;
}

EntryPtr FakeProvider::root_entry() const {
    // Built from options_ on each call, with the user as its name, instead of being looked up in
    // items.
    return make_entry(Item{options_.root_id, "", options_.api_user, true, {}});
}

EntryPtr FakeProvider::entry_of(const std::string& id) const {
    const auto found = item(id);
    return found ? make_entry(*found) : nullptr;
}

void FakeProvider::fail_on(const std::string& operation, const std::string& id,
                           CoreError error) {
    std::lock_guard lock(shared_->mutex);
    // Lasts until clear_failures. An empty id stands for every id of the operation, and a second
    // call for the same pair replaces the first error.
    shared_->failures.insert_or_assign({operation, id}, std::move(error));
}

void FakeProvider::clear_failures() {
    std::lock_guard lock(shared_->mutex);
    // Pending hooks and the call log are kept.
    shared_->failures.clear();
    shared_->one_time_failures.clear();
}

void FakeProvider::fail_once(const std::string& operation, const std::string& id,
                             CoreError error) {
    std::lock_guard lock(shared_->mutex);
    // One error is held per pair, so a second fail_once before the first is used replaces it and
    // does not queue.
    shared_->one_time_failures.insert_or_assign({operation, id}, std::move(error));
}

void FakeProvider::set_space_script(SpaceScript script) {
    std::lock_guard lock(shared_->mutex);
    shared_->space = std::move(script);
}

std::vector<std::string> FakeProvider::calls() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->calls;
}

void FakeProvider::before_next(const std::string& operation, std::function<Task<void>()> hook) {
    std::lock_guard lock(shared_->mutex);
    // A later hook for the same operation replaces one still waiting. Of the operations here, only
    // rename_entry, open_file and get_subfiles take hooks.
    shared_->hooks[operation] = std::move(hook);
}

// Removes the hook before it runs, so a hook that calls the same operation does not start itself
// again. The caller runs it without the lock, which leaves it free to change the items.
std::function<Task<void>()> FakeProvider::take_hook(const std::string& operation) const {
    std::lock_guard lock(shared_->mutex);
    const auto found = shared_->hooks.find(operation);
    if (found == shared_->hooks.end()) return {};
    auto hook = std::move(found->second);
    shared_->hooks.erase(found);
    return hook;
}

std::optional<CoreError> FakeProvider::enter(const std::string& operation,
                                             const std::string& id) const {
    std::lock_guard lock(shared_->mutex);
    // Logged before the failure lookup, so failed calls appear in calls() too, as "delete f3" for
    // example.
    shared_->calls.push_back(operation + " " + id);
    // The exact id goes before the empty one, and for each the one-time failure before the lasting
    // one. With fail_on("delete", "f3") and fail_once("delete", ""), deleting f3 gives the lasting
    // error and the one-time error waits for the next other id.
    for (const auto& key : {std::pair(operation, id), std::pair(operation, std::string())}) {
        if (auto it = shared_->one_time_failures.find(key); it != shared_->one_time_failures.end()) {
            CoreError error = std::move(it->second);
            shared_->one_time_failures.erase(it);
            return error;
        }
        if (auto it = shared_->failures.find(key); it != shared_->failures.end()) {
            return it->second;
        }
    }
    return std::nullopt;
}

EntryPtr FakeProvider::make_entry(const Item& item) const {
    // All three times are the Unix epoch, so entries do not depend on when a test runs. Folders
    // have no content and so get size 0.
    EntryAttr attr = EntryAttr::make(item.id, item.name,
                                     item.is_dir ? FileType::Directory : FileType::RegularFile,
                                     kUnixEpochFileTime, kUnixEpochFileTime, kUnixEpochFileTime);
    attr.size = item.content.size();
    return std::make_shared<Entry>(Entry::make(std::move(attr), *this));
}

std::string FakeProvider::debug_text() const {
    return fmt::format("FakeProvider {{ api_name: {}, api_user: {} }}",
                       debug_quoted(options_.api_name), debug_quoted(options_.api_user));
}

std::unique_ptr<vfs::provider::CloudProvider> FakeProvider::clone_box() const {
    // The clone shares items, failures and the call log: a change made through either provider
    // shows in the other.
    return std::unique_ptr<vfs::provider::CloudProvider>(new FakeProvider(options_, shared_));
}

CloudAPIDownloaderConfig FakeProvider::downloader_config() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->downloader_config;
}

void FakeProvider::set_downloader_config(const CloudAPIDownloaderConfig& config) {
    std::lock_guard lock(shared_->mutex);
    shared_->downloader_config = config;
}

Task<Result<vfs::provider::SpaceInfo>> FakeProvider::get_space_info(const Entry& entry) {
    if (auto failure = enter("get_space_info", entry.get_id())) co_return std::unexpected(*failure);
    // The script is copied so that the lock is free during the sleep. A script set meanwhile
    // applies to later calls only.
    SpaceScript script;
    {
        std::lock_guard lock(shared_->mutex);
        script = shared_->space;
    }
    if (!script.delay) {
        // Never answers: waits until the process ends or the wait is cancelled.
        co_await clock().sleep(std::chrono::hours(24 * 365));
    } else if (script.delay->count() > 0) {
        co_await clock().sleep(*script.delay);
    }
    co_return script.answer;
}

Task<Result<EntryPtr>> FakeProvider::create_folder(const Entry& parent, std::string name) {
    const std::string parent_id = parent.get_id();
    if (auto failure = enter("create_folder", parent_id)) co_return std::unexpected(*failure);
    // The call is logged under the parent's id, as the new folder has none until now.
    const std::string id = add_folder(parent_id, name);
    co_return entry_of(id);
}

Task<VoidResult> FakeProvider::delete_entry(const Entry& entry, bool permanently) {
    // Both ways to delete are logged as "delete", so a failure must be scripted under that name.
    co_return co_await delete_by_id(entry.get_id(), permanently);
}

// The unnamed flag has no effect: items are removed either way.
Task<VoidResult> FakeProvider::delete_by_id(std::string id, bool) {
    if (auto failure = enter("delete", id)) co_return std::unexpected(*failure);
    std::lock_guard lock(shared_->mutex);
    auto& items = shared_->items;
    if (std::none_of(items.begin(), items.end(), [&](const Item& i) { return i.id == id; })) {
        co_return fail(ErrorKind::NotFound, "no item " + id);
    }
    // The item and everything below it.
    std::vector<std::string> doomed{id};
    // doomed grows while it is walked, so it is read by index; a push_back may move the vector and
    // spoil iterators. If f1 holds f2 and f2 holds f3, it goes from {f1} to {f1, f2} to {f1, f2,
    // f3}. The walk needs parent links without a loop.
    for (std::size_t k = 0; k < doomed.size(); ++k) {
        for (const auto& i : items) {
            if (i.parent_id == doomed[k]) doomed.push_back(i.id);
        }
    }
    std::erase_if(items, [&](const Item& i) {
        return std::find(doomed.begin(), doomed.end(), i.id) != doomed.end();
    });
    co_return VoidResult{};
}

Task<VoidResult> FakeProvider::rename_entry(const Entry& entry, std::string new_name,
                                           vfs::provider::NameTaken taken) {
    const bool replace = options_.replaces_in_one_step && taken == vfs::provider::NameTaken::Replace;
    // Without a one-step replace, plain_change_only decides whether the change may go on. A
    // refusal here comes before the hook and enter, so it uses up neither and is not logged.
    if (!replace) {
        if (auto plain = vfs::provider::plain_change_only(entry, taken); !plain) co_return plain;
    }
    const std::string id = entry.get_id();
    // Kept in a named local because a coroutine lambda reads its captures from the function
    // object, which must outlive the await. It runs before enter and the lookup, so whatever it
    // changes is what the rename finds.
    const auto hook = take_hook("rename_entry");
    if (hook) co_await hook();
    if (auto failure = enter("rename_entry", id)) co_return std::unexpected(*failure);
    std::lock_guard lock(shared_->mutex);
    const auto renamed = std::find_if(shared_->items.begin(), shared_->items.end(),
                                      [&](const Item& i) { return i.id == id; });
    if (renamed == shared_->items.end()) co_return fail(ErrorKind::NotFound, "no item " + id);
    // Copied because erase_if below shifts the items, after which `renamed` no longer points at
    // this one.
    const std::string parent_id = renamed->parent_id;
    renamed->name = new_name;
    if (replace) {
        // Renaming f1 to "b.txt" beside f2 "b.txt" drops f2. The id test spares the renamed item,
        // which has the new name by now.
        std::erase_if(shared_->items, [&](const Item& i) {
            return i.id != id && i.parent_id == parent_id && i.name == new_name;
        });
    }
    co_return VoidResult{};
}

Task<VoidResult> FakeProvider::open_file(const Entry& entry, std::uint64_t fh, std::uint32_t flags) {
    const auto hook = take_hook("open_file");
    if (hook) co_await hook();
    if (auto failure = enter("open_file", entry.get_id())) co_return std::unexpected(*failure);
    // The hook and the scripted failure only come first; the opening itself is left to the base
    // class.
    co_return co_await CloudProvider::open_file(entry, fh, flags);
}

Task<VoidResult> FakeProvider::copy_entry(const Entry& entry, const Entry& to_folder) {
    const std::string id = entry.get_id();
    if (auto failure = enter("copy_entry", id)) co_return std::unexpected(*failure);
    // item returns a copy and has released the lock, so the add calls below can take it. Only this
    // one item is copied, under a new id; a folder's children are not.
    const auto source = item(id);
    if (!source) co_return fail(ErrorKind::NotFound, "no item " + id);
    if (source->is_dir) {
        add_folder(to_folder.get_id(), source->name);
    } else {
        add_file(to_folder.get_id(), source->name, source->content);
    }
    co_return VoidResult{};
}

Task<VoidResult> FakeProvider::move_entry(const Entry& entry, const Entry& to_folder,
                                         std::string new_name, vfs::provider::NameTaken taken) {
    // new_name goes no further than this check: below, only parent_id changes and the item keeps
    // its name.
    if (auto plain = vfs::provider::plain_change_only(entry, taken, &new_name); !plain) co_return plain;
    const std::string id = entry.get_id();
    if (auto failure = enter("move_entry", id)) co_return std::unexpected(*failure);
    std::lock_guard lock(shared_->mutex);
    for (auto& i : shared_->items) {
        if (i.id == id) {
            i.parent_id = to_folder.get_id();
            co_return VoidResult{};
        }
    }
    co_return fail(ErrorKind::NotFound, "no item " + id);
}

Task<Result<vfs::provider::EntryList>> FakeProvider::get_subfiles(const Entry& folder) {
    const std::string id = folder.get_id();
    const auto hook = take_hook("get_subfiles");
    if (hook) co_await hook();
    if (auto failure = enter("get_subfiles", id)) co_return std::unexpected(*failure);
    // Children are copied under the lock and turned into entries after it is released. They keep
    // the order of items, and an unknown folder id gives an empty list, not NotFound.
    std::vector<Item> children;
    {
        std::lock_guard lock(shared_->mutex);
        for (const auto& i : shared_->items) {
            if (i.parent_id == id) children.push_back(i);
        }
    }
    vfs::provider::EntryList out;
    for (const auto& child : children) out.push_back(make_entry(child));
    co_return out;
}

Task<Result<vfs::provider::EntryList>> FakeProvider::search(const Entry& folder, std::string keyword) {
    const std::string id = folder.get_id();
    // The keyword is part of the logged id, so a failure for one search is scripted with an id
    // such as "f1 report".
    if (auto failure = enter("search", id + " " + keyword)) co_return std::unexpected(*failure);
    std::vector<Item> found;
    {
        std::lock_guard lock(shared_->mutex);
        std::vector<std::string> below{id};
        // Walks down level by level as delete_by_id does. Each item below is followed whether or
        // not its name matches, so hits deep in the tree are found; the starting folder itself is
        // not tested. The match is case-sensitive, and an empty keyword matches everything.
        for (std::size_t k = 0; k < below.size(); ++k) {
            for (const auto& i : shared_->items) {
                if (i.parent_id != below[k]) continue;
                below.push_back(i.id);
                if (i.name.find(keyword) != std::string::npos) found.push_back(i);
            }
        }
    }
    vfs::provider::EntryList out;
    for (const auto& i : found) out.push_back(make_entry(i));
    co_return out;
}

Task<Result<vfs::provider::FileDetailProperties>> FakeProvider::get_file_detail_properties(const Entry& entry) {
    const std::string id = entry.get_id();
    if (auto failure = enter("get_file_detail_properties", id)) co_return std::unexpected(*failure);
    std::lock_guard lock(shared_->mutex);
    // The lock is already held here, so this looks through items directly instead of calling item.
    // The pointers stay good only while the lock lasts.
    const auto find = [&](const std::string& wanted) -> const Item* {
        for (const auto& i : shared_->items) {
            if (i.id == wanted) return &i;
        }
        return nullptr;
    };
    const Item* found = find(id);
    if (found == nullptr) co_return fail(ErrorKind::NotFound, "no item " + id);
    vfs::provider::FileDetailProperties props;
    // Climbs until a parent id is not in items, putting each name in front. For "a.txt" in "docs",
    // path is "/a.txt" and then "/docs/a.txt".
    for (const Item* at = found; at != nullptr; at = find(at->parent_id)) props.path = "/" + at->name + props.path;
    if (found->is_dir) {
        // Counts direct children only, folders included.
        for (const auto& i : shared_->items) props.file_count += i.parent_id == id ? 1 : 0;
    } else {
        props.total_size = found->content.size();
    }
    co_return props;
}

Task<Result<vfs::provider::DownloadUrl>> FakeProvider::get_download_url(const Entry& entry) {
    const std::string id = entry.get_id();
    if (auto failure = enter("get_download_url", id)) co_return std::unexpected(*failure);
    // The item is not looked up, so a deleted one still gets a URL.
    co_return vfs::provider::DownloadUrl{options_.download_url_prefix + id, {}, std::nullopt};
}

Task<VoidResult> FakeProvider::upload(EntryPtr entry, std::uint64_t fh, bool plain,
                                      TransferTask& task) {
    // Handed to the base class before enter, so this method neither logs the call nor applies a
    // scripted failure.
    if (!options_.accepts_uploads) co_return co_await CloudProvider::upload(entry, fh, plain, task);
    const std::string name = entry->get_name();
    // Logged by name, unlike most operations here, so a failure must be scripted with the file's
    // name and not an id.
    if (auto failure = enter("upload", name)) co_return std::unexpected(*failure);
    const auto local = entry->get_local_entry();
    if (!local) co_return fail(ErrorKind::NotFound, "no written content for " + name);
    // The id of the local entry serves as the path of the temporary file. It is read before the
    // lock is taken, so slow disk access does not hold up other calls.
    std::ifstream in(local->entry()->get_id(), std::ios::binary);
    if (!in) co_return fail(ErrorKind::NotFound, "temporary file of " + name + " is gone");
    std::string content(std::istreambuf_iterator<char>(in), {});
    const auto parent = entry->get_parent();
    const std::string parent_id = parent ? parent->get_id() : options_.root_id;
    std::lock_guard lock(shared_->mutex);
    // An upload replaces files of the same name in the folder but leaves a folder of that name
    // alone. The new file gets a new id, so an entry made for the old one no longer finds its
    // item.
    std::erase_if(shared_->items, [&](const Item& i) {
        return i.parent_id == parent_id && i.name == name && !i.is_dir;
    });
    shared_->items.push_back(Item{"f" + std::to_string(shared_->next_id++), parent_id, name, false,
                                  std::move(content)});
    co_return VoidResult{};
}

}  // namespace cloudapi::testing
