#include "drives/notify.hpp"

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "kit/logging/logging.hpp"
#include "drives/fuse_host/utf16.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::drives {

using kit::VPath;
using vfs::ChangeEvent;
using vfs::ChangeKind;

namespace pw = fuse_host;

namespace {

constexpr std::uint32_t kNotifyBeginTimeoutMs = 500;
constexpr std::size_t kNameUnits = 255;

std::optional<std::string> parent_of(const std::string& path) {
    const VPath p(path);
    if (p.components().empty()) return std::nullopt;
    return p.parent().str();
}

// The path relative to the source path, as the host names it ("\" for the
// root, "\a\b" below it, a backslash inside a name in its full-width form,
// as the host names it in its requests); none for a path outside.
std::optional<std::u16string> host_name(const std::string& source_path, const std::string& path) {
    const VPath root(source_path);
    const VPath target(path);
    if (!target.starts_with(root)) return std::nullopt;
    std::u16string name = u"\\";
    const auto& parts = target.components();
    for (std::size_t i = root.components().size(); i < parts.size(); ++i) {
        if (name.size() > 1) name += u'\\';
        for (char16_t c : pw::utf8_to_utf16(parts[i])) name += c == u'\\' ? u'\uFF3C' : c;
    }
    return name;
}

}  // namespace

std::vector<NotifyItem> notify_items(const ChangeEvent& event) {
    const std::uint32_t filter =
        event.is_dir ? pw::FILE_NOTIFY_CHANGE_DIR_NAME : pw::FILE_NOTIFY_CHANGE_FILE_NAME;
    switch (event.kind) {
        case ChangeKind::Created:
            if (event.is_dir) return {{filter, pw::FILE_ACTION_ADDED, event.path}};
            // The file the kernel knew at the path goes as a rename over it
            // would take it: its descriptors keep it, its size included.
            if (event.replaced) {
                return {{filter, pw::FILE_ACTION_REMOVED, event.path},
                        {filter, pw::FILE_ACTION_ADDED, event.path},
                        {filter, pw::FILE_ACTION_MODIFIED, event.path}};
            }
            return {{filter, pw::FILE_ACTION_ADDED, event.path},
                    {filter, pw::FILE_ACTION_MODIFIED, event.path}};
        case ChangeKind::Deleted:
            return {{filter, pw::FILE_ACTION_REMOVED, event.path}};
        case ChangeKind::Renamed: {
            const auto from_parent = parent_of(event.path);
            const auto to_parent = parent_of(event.new_path);
            const bool same_folder = (!from_parent && !to_parent) ||
                                     (from_parent && to_parent && VPath(*from_parent) == VPath(*to_parent));
            // The entry the kernel knew at the new path goes first, as the
            // drive's own rename over it takes it: its descriptors keep it
            // (its size and its cached pages) and the name then finds the
            // entry that came.
            std::vector<NotifyItem> items;
            if (event.replaced) items.push_back({filter, pw::FILE_ACTION_REMOVED, event.new_path});
            if (same_folder) {
                items.push_back({filter, pw::FILE_ACTION_RENAMED_OLD_NAME, event.path});
                items.push_back({filter, pw::FILE_ACTION_RENAMED_NEW_NAME, event.new_path});
                return items;
            }
            items.push_back({filter, pw::FILE_ACTION_REMOVED, event.path});
            items.push_back({filter, pw::FILE_ACTION_ADDED, event.new_path});
            if (from_parent) items.push_back({filter, pw::FILE_ACTION_MODIFIED, *from_parent});
            if (to_parent) items.push_back({filter, pw::FILE_ACTION_MODIFIED, *to_parent});
            return items;
        }
    }
    return {};
}

bool queue_change(DriveContext& drive, const ChangeEvent& event, const vfs::DriveNoticePtr& notice) {
    const VPath root(drive.source_path);
    const bool concerns = VPath(event.path).starts_with(root) ||
                          (event.kind == ChangeKind::Renamed && VPath(event.new_path).starts_with(root));
    if (!concerns) return false;
    std::unique_lock guard(drive.change_queue->lock);
    drive.change_queue->events.push_back(event);
    if (notice) {
        notice->hold();
        drive.change_queue->notices.push_back(notice);
    }
    return true;
}

void notify_timer_callback(pw::FileSystem* fs) {
    DriveContext& drive = context_of(fs);
    {
        std::shared_lock guard(drive.change_queue->lock);
        if (drive.change_queue->events.empty()) return;
    }
    // Begin before taking the changes off the queue: a begin that times out
    // (a rename holds the volume) leaves them for the next tick instead of
    // losing them. The queue's lock is not held while begin waits, so the
    // change dispatcher keeps appending meanwhile.
    if (!pw::nt_success(fs->notify_begin(kNotifyBeginTimeoutMs))) return;
    std::vector<ChangeEvent> events;
    std::vector<vfs::DriveNoticePtr> notices;
    {
        std::unique_lock guard(drive.change_queue->lock);
        events.swap(drive.change_queue->events);
        notices.swap(drive.change_queue->notices);
    }
    std::vector<NotifyItem> items;
    for (const ChangeEvent& event : events) {
        for (NotifyItem& item : notify_items(event)) items.push_back(std::move(item));
    }
    std::vector<std::uint8_t> record;
    for (const NotifyItem& item : items) {
        const auto name = host_name(drive.source_path, item.path);
        if (!name) continue;
        if (name->size() > kNameUnits) {
            TV_WARN(kTarget, "error in notify, can't set file_name buffer");
            continue;
        }
        record.assign(sizeof(pw::NotifyInfo) + name->size() * sizeof(char16_t), 0);
        auto* info = reinterpret_cast<pw::NotifyInfo*>(record.data());
        info->Size = static_cast<std::uint16_t>(record.size());
        info->Filter = item.filter;
        info->Action = item.action;
        std::memcpy(info->FileNameBuf(), name->data(), name->size() * sizeof(char16_t));
        fs->notify(info, record.size());
    }
    // The kernel is told as the notification ends.
    fs->notify_end();
    for (const auto& notice : notices) notice->release();
}

}  // namespace cloudapi::drives
