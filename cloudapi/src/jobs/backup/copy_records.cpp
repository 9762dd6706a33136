#include "jobs/backup/copy_records.hpp"

#include <mutex>

#include "jobs/backup/table.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::jobs::backup {

using kit::VPath;

namespace {

// Runs `change` on the backup whose source is exactly `source`, if any,
// under the table's write lock; the status file is then due for a write.
template <class F>
void change_records(std::string_view source, F change) {
    auto& manager = backup_manager();
    std::unique_lock lock(manager.lock);
    BackupState* state = manager.find(source);
    if (!state) return;
    change(*state);
    manager.status_dirty = true;
}

bool at_or_below(const std::string& path, const VPath& root) { return VPath(path).starts_with(root); }

}  // namespace

bool source_differs(const std::optional<CopiedFrom>& known, const CopiedFrom& source,
                    std::uint64_t existing_size, FileTime existing_write_time) {
    if (known) return *known != source || existing_size != known->size;
    return existing_size != source.size ||
           static_cast<std::int64_t>(source.write_time) > static_cast<std::int64_t>(existing_write_time);
}

std::optional<CopiedFrom> known_copy(std::string_view source, std::string_view dest_file, bool copy_queued) {
    auto& manager = backup_manager();
    std::unique_lock lock(manager.lock);
    BackupState* state = manager.find(source);
    if (!state) return std::nullopt;
    const std::string key = VPath(dest_file).str();
    if (auto it = state->copying.find(key); it != state->copying.end()) {
        if (copy_queued) return it->second;
        state->copying.erase(it);
    }
    if (auto it = state->copied.find(key); it != state->copied.end()) return it->second;
    return std::nullopt;
}

void record_copied(std::string_view source, std::string_view dest_file, CopiedFrom from) {
    change_records(source, [&](BackupState& state) { state.copied[VPath(dest_file).str()] = from; });
}

void record_copying(std::string_view source, std::string_view dest_file, CopiedFrom from, bool replaced) {
    auto& manager = backup_manager();
    std::unique_lock lock(manager.lock);
    BackupState* state = manager.find(source);
    if (!state) return;
    if (replaced) {
        state->copying[VPath(dest_file).str()] = from;
    } else {
        state->copying.try_emplace(VPath(dest_file).str(), from);
    }
}

void end_copying(std::string_view source, std::string_view dest_file, bool finished) {
    change_records(source, [&](BackupState& state) {
        const std::string key = VPath(dest_file).str();
        auto it = state.copying.find(key);
        if (it == state.copying.end()) return;
        if (finished) state.copied[key] = it->second;
        state.copying.erase(it);
    });
}

void forget_copied(std::string_view source, std::string_view dest_path) {
    const VPath root(dest_path);
    change_records(source, [&](BackupState& state) {
        std::erase_if(state.copied, [&](const auto& item) { return at_or_below(item.first, root); });
        std::erase_if(state.failed_copies, [&](const auto& item) { return at_or_below(item.first, root); });
    });
}

void move_copied(std::string_view source, std::string_view dest_path, std::string_view to) {
    const VPath root(dest_path);
    const VPath target(to);
    change_records(source, [&](BackupState& state) {
        std::map<std::string, CopiedFrom> moved;
        for (auto it = state.copied.begin(); it != state.copied.end();) {
            if (!at_or_below(it->first, root)) {
                ++it;
                continue;
            }
            const VPath old_path(it->first);
            const auto& parts = old_path.components();
            VPath renamed = target;
            for (std::size_t i = root.components().size(); i < parts.size(); ++i) renamed = renamed.join(parts[i]);
            moved[renamed.str()] = it->second;
            it = state.copied.erase(it);
        }
        for (auto& [path, from] : moved) state.copied[path] = from;
        // A copy that gave up under the old name is made afresh under the new.
        std::erase_if(state.failed_copies, [&](const auto& item) { return at_or_below(item.first, root); });
    });
}

void note_refused_source(std::string_view source, std::string_view path, std::string why) {
    auto& manager = backup_manager();
    std::unique_lock lock(manager.lock);
    BackupState* state = manager.find(source);
    if (!state) return;
    if (why.empty()) {
        state->refused_sources.erase(VPath(path).str());
    } else {
        state->refused_sources[VPath(path).str()] = std::move(why);
    }
}

std::vector<std::string> copied_below(std::string_view source, std::string_view dest_root) {
    const VPath root(dest_root);
    auto& manager = backup_manager();
    std::shared_lock lock(manager.lock);
    std::vector<std::string> out;
    const BackupState* state = manager.find(source);
    if (!state) return out;
    for (const auto& [path, from] : state->copied) {
        if (at_or_below(path, root)) out.push_back(path);
    }
    return out;
}

}  // namespace cloudapi::jobs::backup
