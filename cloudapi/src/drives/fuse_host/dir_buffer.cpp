/*
 * Keeps one folder's listing as raw records and pages it out by name. A filler calls acquire, adds
 * entries if that returned true, and must then call release, which sorts them and wakes the
 * waiters; reads and further acquires sleep on idle until then. During a fill it is the filling
 * flag, not a held mutex, that keeps others away from the entries.
 */
#include "drives/fuse_host/dir_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string_view>

namespace cloudapi::drives::fuse_host {

// A fill may start on one thread and end on another (a task that waits in
// between), so the writer's hold is a flag under a mutex, not a lock owned
// by a thread. `lock` guards the flags; while `filling` is set only the
// filler touches `entries`.
class DirectoryBuffer {
public:
    std::mutex lock;
    std::condition_variable idle;
    std::vector<std::vector<std::uint8_t>> entries;
    bool filled = false;
    bool filling = false;
};

namespace {

constexpr std::uint32_t kAlign = 8;

// Size counts header and name in bytes: sizeof(DirInfo) + 6 gives 3 characters. A Size below the
// header's would wrap here, which the check in fill_directory_buffer rules out.
std::u16string_view name_of(const std::vector<std::uint8_t>& record) {
    const auto* info = reinterpret_cast<const DirInfo*>(record.data());
    return {info->FileNameBuf(), (info->Size - sizeof(DirInfo)) / sizeof(char16_t)};
}

}  // namespace

bool acquire_directory_buffer(DirectoryBuffer*& buffer, bool reset, std::uint32_t capacity_hint,
                              NTSTATUS* result) {
    if (buffer == nullptr) buffer = new DirectoryBuffer();
    if (result != nullptr) *result = STATUS_SUCCESS;
    std::unique_lock guard(buffer->lock);
    buffer->idle.wait(guard, [buffer] { return !buffer->filling; });
    // A caller that waited out another's first fill finds filled set and, without reset, gets
    // false: it reuses that listing and has nothing to release.
    if (reset || !buffer->filled) {
        buffer->filling = true;
        buffer->entries.clear();
        buffer->entries.reserve(capacity_hint);
        return true;
    }
    return false;
}

bool fill_directory_buffer(DirectoryBuffer*& buffer, const DirInfo* info, NTSTATUS* result) {
    if (info == nullptr || info->Size < sizeof(DirInfo) ||
        (info->Size - sizeof(DirInfo)) % sizeof(char16_t) != 0) {
        if (result != nullptr) *result = STATUS_INVALID_PARAMETER;
        return false;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(info);
    buffer->entries.emplace_back(bytes, bytes + info->Size);
    return true;
}

void release_directory_buffer(DirectoryBuffer*& buffer) {
    // Sorted while filling is still set, so no reader sees a half-sorted list; the binary search
    // in read_directory_buffer relies on this same order.
    std::sort(buffer->entries.begin(), buffer->entries.end(),
              [](const auto& a, const auto& b) { return name_of(a) < name_of(b); });
    {
        std::lock_guard guard(buffer->lock);
        buffer->filled = true;
        buffer->filling = false;
    }
    buffer->idle.notify_all();
}

bool add_dir_info(const DirInfo* info, void* out, std::uint32_t length, std::uint32_t* offset) {
    // Rounds up to a multiple of 8: 13 becomes 16, and 16 stays. On failure *offset is left alone,
    // so padding counts only before a record that was placed.
    const std::uint32_t start = (*offset + kAlign - 1) / kAlign * kAlign;
    const std::uint32_t size = info == nullptr ? sizeof(std::uint16_t) : info->Size;
    if (start > length || length - start < size) return false;
    auto* target = static_cast<std::uint8_t*>(out) + start;
    if (info == nullptr) {
        std::memset(target, 0, size);
    } else {
        std::memcpy(target, info, size);
    }
    *offset = start + size;
    return true;
}

void read_directory_buffer(DirectoryBuffer*& buffer, const char16_t* marker, void* out,
                           std::uint32_t length, std::uint32_t* transferred) {
    *transferred = 0;
    if (buffer == nullptr) return;
    std::unique_lock guard(buffer->lock);
    // The guard stays held through the copying below, so an acquire with reset cannot clear the
    // entries meanwhile.
    buffer->idle.wait(guard, [buffer] { return !buffer->filling; });
    auto it = buffer->entries.begin();
    if (marker != nullptr) {
        const std::u16string_view after(marker);
        // Finds the first name greater than the marker, which need not be in the listing any more:
        // with entries a and c, marker b continues at c.
        it = std::upper_bound(buffer->entries.begin(), buffer->entries.end(), after,
                              [](std::u16string_view m, const auto& e) { return m < name_of(e); });
    }
    std::uint32_t offset = 0;
    for (; it != buffer->entries.end(); ++it) {
        if (!add_dir_info(reinterpret_cast<const DirInfo*>(it->data()), out, length, &offset)) {
            *transferred = offset;
            return;
        }
    }
    // If the end record does not fit, offset stays as it was; a next read with the last name as
    // marker finds no entries left and places the record alone.
    add_dir_info(nullptr, out, length, &offset);
    *transferred = offset;
}

void delete_directory_buffer(DirectoryBuffer*& buffer) {
    delete buffer;
    buffer = nullptr;
}

}  // namespace cloudapi::drives::fuse_host
