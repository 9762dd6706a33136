#include "vfs/entry/replaced_object.hpp"

#include <memory>
#include <string>

#include "kit/async_mutex.hpp"
#include "kit/logging/logging.hpp"
#include "vfs/entry/log_target.hpp"
#include "vfs/provider/api.hpp"
#include "vfs/local_tmp_file.hpp"

namespace cloudapi::vfs::entry {

std::optional<StoredObject> stored_object_of(const Entry& replaced) {
    // A replaced file whose own content waited too has nothing stored.
    if (const auto local = replaced.get_local_entry(); local && !local->has_shadow()) return std::nullopt;
    std::string id = replaced.get_id();
    std::string version = replaced.get_shadow_id().value_or(id);
    return StoredObject{std::move(id), std::move(version)};
}

std::optional<StoredObject> take_landed_upload(const Entry& replaced, const Entry& entry) {
    const auto local = entry.get_local_entry();
    if (!local || local->has_shadow()) return std::nullopt;
    Entry target = replaced;
    const auto landed = target.take_uploaded_id();
    if (!landed) return std::nullopt;
    return StoredObject{*landed, *landed};
}

Task<void> take_over_replaced_object(const Entry& entry, const StoredObject& object) {
    // Most files replacing another have their own object: no lock for them.
    if (const auto local = entry.get_local_entry(); !local || local->has_shadow()) co_return;
    auto guard = co_await entry.local_entry_lock().lock();
    const auto local = entry.get_local_entry();
    if (!local || local->has_shadow()) co_return;
    Entry target = entry;
    if (entry.get_id() != object.id) target.set_id(object.id);
    // No byte of the old object is read: the local copy holds the whole file.
    target.set_download_size(0);
    target.set_optional_text(TextCell::ShadowId, object.version);
    target.ensure_upload_name();
    auto shadowed = std::make_shared<LocalTmpFile>(local->entry(), FilledRanges{}, entry);
    // Its content is still nowhere else until the upload.
    shadowed->note_committed();
    if (local->take_kept_failure()) shadowed->note_kept_failure();
    target.set_local_entry(std::move(shadowed));
}

void forget_overwritten_upload(const Entry& replaced, const std::string& id) {
    if (replaced.get_uploaded_id() != id) return;
    Entry target = replaced;
    (void)target.take_uploaded_id();
}

Task<void> drop_landed_upload(const Entry& replaced) {
    Entry target = replaced;
    const auto landed = target.take_uploaded_id();
    if (!landed) co_return;
    auto deleted = co_await replaced.get_api()->delete_by_id(*landed, true);
    if (!deleted && deleted.error().kind() != kit::ErrorKind::NotFound) {
        TV_WARN(kLogTarget, "the upload of the replaced {} stays at {}: {}", replaced.get_path(), *landed,
                deleted.error().diagnostic());
    }
}

}  // namespace cloudapi::vfs::entry
