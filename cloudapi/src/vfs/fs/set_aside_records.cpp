/*
 * Keeps a JSON array of hidden leftovers on disk and, at start, works through it to clear them up.
 * Adding or dropping a record reads, edits and rewrites the whole file under one mutex, so the
 * functions ending in _locked expect their caller to hold it. The plain functions block on that
 * mutex and on the disk; the coroutines run them through spawn_blocking. At start the form of the
 * hidden name picks the path: a put-body name goes to settle_put_body, while any other is looked
 * up in the tree, then deleted or renamed back. A look-up or clean-up that fails leaves its record
 * in place.
 */
#include "vfs/fs/set_aside_records.hpp"

#include <mutex>
#include <utility>

#include "vfs/local_disk/put_body.hpp"
#include "kit/atomic_file.hpp"
#include "kit/data_dir.hpp"
#include "kit/logging/logging.hpp"
#include "kit/runtime.hpp"
#include "kit/strict_json.hpp"
#include "kit/text_forms.hpp"
#include "kit/vpath.hpp"
#include "vfs/fs/delete.hpp"
#include "vfs/fs/process_info.hpp"
#include "vfs/fs/rename.hpp"
#include "vfs/fs_listing.hpp"
#include "vfs/virtual_file_system.hpp"
#include "vfs/fs/log_target.hpp"

namespace cloudapi::vfs::fs {

using kit::ErrorKind;
using kit::OrderedJson;
using kit::Task;
using kit::VPath;
using kit::VoidResult;
using kit::debug_quoted;
using kit::fail;
using kit::get_data_dir;
using kit::io_error;
using kit::parse_strict_json;
using kit::set_aside_bad_file;
using kit::spawn_blocking;
using kit::write_file_atomically;

namespace {

// Far more than renames ever run at once: a longer file is not ours.
constexpr std::size_t kMaxRecords = 10000;

// The mutex is not recursive: code already holding it must call load_locked, since
// load_set_aside_records would take it a second time.
std::mutex& records_lock() {
    static std::mutex lock;
    return lock;
}

std::string read_text(const std::filesystem::path& path) {
    std::string text;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return text;
}

// Names are single components: a record that says otherwise is no record.
bool plain_name(const std::string& name) {
    // The length 3 is needed because the last character of the set is a NUL, where a plain literal
    // would end. So "a/b" and a name with an embedded NUL are refused, while "a..b" passes.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::vector<SetAsideRecord> load_locked() {
    const auto path = set_aside_records_file();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return {};
    auto document = parse_strict_json(read_text(path));
    std::vector<SetAsideRecord> records;
    // The order matters: the document is only looked into once it has parsed. An array of 10000
    // items still passes, one of 10001 does not.
    bool valid = document && document->is_array() && document->size() <= kMaxRecords;
    if (valid) {
        for (const auto& item : *document) {
            // Each key is checked for before it is indexed, and each value's type before get reads
            // it as a string.
            if (!item.is_object() || !item.contains("folder") || !item.contains("aside_name") ||
                !item.contains("target_name") || !item["folder"].is_string() ||
                !item["aside_name"].is_string() || !item["target_name"].is_string()) {
                valid = false;
                break;
            }
            SetAsideRecord record{item["folder"].get<std::string>(), item["aside_name"].get<std::string>(),
                                  item["target_name"].get<std::string>()};
            if (!plain_name(record.aside_name) || !plain_name(record.target_name)) {
                valid = false;
                break;
            }
            records.push_back(std::move(record));
        }
    }
    // One bad item condemns the whole file: if the third of five fails, the two already read are
    // discarded as well and the caller gets an empty list.
    if (!valid) {
        TV_ERROR(kLogTarget, "set-aside records {} are damaged", debug_quoted(path.string()));
        set_aside_bad_file(path);
        return {};
    }
    return records;
}

VoidResult save_locked(const std::vector<SetAsideRecord>& records) {
    const auto path = set_aside_records_file();
    // No records means no file. Removing a file that is already missing is not an error, so saving
    // an empty list twice succeeds.
    if (records.empty()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec) return fail(io_error(ec, "remove " + path.string()));
        return {};
    }
    OrderedJson document = OrderedJson::array();
    for (const auto& record : records) {
        OrderedJson item;
        item["folder"] = record.folder;
        item["aside_name"] = record.aside_name;
        item["target_name"] = record.target_name;
        document.push_back(std::move(item));
    }
    return write_file_atomically(path, document.dump());
}

}  // namespace

namespace {

// New content a crash left in its hidden file beside a local folder's file
// was never acknowledged: it goes. Listings never show it, so it is deleted
// in its folder on the disk.
Task<void> settle_put_body(VirtualFileSystem& fs, const SetAsideRecord& record) {
    auto folder = co_await find_by_path_default(fs, record.folder);
    // Only NotFound goes on: with the folder gone there is nothing to delete, and the record is
    // dropped below. Any other error proves nothing about the file, so the record stays.
    if (!folder && folder.error().kind() != ErrorKind::NotFound) {
        TV_ERROR(kLogTarget, "put body {} not checked: {}", debug_quoted(record.aside_name), folder.error().display());
        co_return;
    }
    if (folder && (*folder)->get_api()->is_local()) {
        // The job owns copies of the folder's id and of the name, so the pool thread touches
        // neither the entry nor the record.
        auto job = [native = (*folder)->get_id(), name = record.aside_name] {
            return local_disk::remove_put_body(native, name);
        };
        auto removed = co_await spawn_blocking(std::move(job));
        if (!removed) {
            TV_ERROR(kLogTarget, "put body {} not deleted: {}", debug_quoted(record.aside_name),
                     removed.error().display());
            co_return;
        }
    }
    // Reached when the deletion succeeded, the folder is gone, or the folder is not on a local
    // storage, where nothing is deleted.
    co_await forget_set_aside(record.folder, record.aside_name);
}

}  // namespace

std::filesystem::path set_aside_records_file() { return get_data_dir() / "set_aside.json"; }

std::vector<SetAsideRecord> load_set_aside_records() {
    std::lock_guard guard(records_lock());
    return load_locked();
}

// Duplicates are not looked for: adding the same names twice makes two records, and one drop
// removes both.
VoidResult add_set_aside_record(const SetAsideRecord& record) {
    std::lock_guard guard(records_lock());
    auto records = load_locked();
    records.push_back(record);
    return save_locked(records);
}

void drop_set_aside_record(const std::string& folder, const std::string& aside_name) {
    std::lock_guard guard(records_lock());
    auto records = load_locked();
    // Folders are compared as VPath values rather than raw text, but the hidden name must match
    // exactly.
    std::erase_if(records, [&](const SetAsideRecord& r) {
        return VPath(r.folder) == VPath(folder) && r.aside_name == aside_name;
    });
    if (auto saved = save_locked(records); !saved) {
        TV_ERROR(kLogTarget, "set-aside record of {} not dropped: {}", debug_quoted(aside_name),
                 saved.error().display());
    }
}

Task<VoidResult> record_set_aside(SetAsideRecord record) {
    auto job = [record = std::move(record)] { return add_set_aside_record(record); };
    co_return co_await spawn_blocking(std::move(job));
}

// The names are taken by value because the job runs on another thread and must own them. The
// caller learns nothing of a failed drop. For a renamed or deleted entry that does no harm: the
// next start finds the hidden name gone and drops the record then.
Task<void> forget_set_aside(std::string folder, std::string aside_name) {
    auto job = [folder = std::move(folder), aside_name = std::move(aside_name)] {
        drop_set_aside_record(folder, aside_name);
    };
    co_await spawn_blocking(std::move(job));
}

Task<void> settle_set_aside_leftovers(VirtualFileSystem& fs) {
    const ProcessInfo process = new_process_info("start-up");
    auto load = [] { return load_set_aside_records(); };
    // This is a snapshot: the forget calls in the loop rewrite the file without disturbing the
    // iteration.
    const auto records = co_await spawn_blocking(std::move(load));
    for (const auto& record : records) {
        // This test must come before the look-up by path. Listings never show put bodies, so the
        // look-up would report NotFound and the record would be dropped with the file still on the
        // disk.
        if (local_disk::is_put_body_name(record.aside_name)) {
            co_await settle_put_body(fs, record);
            continue;
        }
        const std::string aside = VPath(record.folder).join(record.aside_name).str();
        const std::string target = VPath(record.folder).join(record.target_name).str();
        auto found = co_await find_by_path_default(fs, aside);
        if (!found) {
            // The record is made before the set-aside, so a missing hidden entry means it was
            // never made or has already been settled.
            if (found.error().kind() == ErrorKind::NotFound) {
                co_await forget_set_aside(record.folder, record.aside_name);
            } else {
                TV_ERROR(kLogTarget, "set-aside {} not checked: {}", debug_quoted(aside),
                         found.error().display());
            }
            continue;
        }
        auto taken = co_await find_by_path_default(fs, target);
        VoidResult settled;
        // A taken target name means the replacement is in place and the hidden entry is the old
        // one, so it is deleted. With folder "/a", hidden name ".x" and target "f", "/a/.x" is
        // removed if "/a/f" exists, else renamed to it.
        if (taken) {
            settled = co_await remove_path(fs, process, aside, false, true, false);
        } else {
            auto renamed = co_await rename_by_path(fs, process, aside, target, true);
            if (!renamed) settled = std::unexpected(renamed.error());
        }
        if (!settled) {
            TV_ERROR(kLogTarget, "set-aside {} not settled: {}", debug_quoted(aside), settled.error().display());
            continue;
        }
        // Dropped last: a crash just before this leaves a record whose hidden name is gone, which
        // the next start simply forgets.
        co_await forget_set_aside(record.folder, record.aside_name);
    }
}

}  // namespace cloudapi::vfs::fs
