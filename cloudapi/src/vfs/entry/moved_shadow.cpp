/*
 * Moves the shadow id along with the object, unless it named another object or the storage left
 * the id as it was.
 */
#include "vfs/entry/moved_shadow.hpp"

namespace cloudapi::vfs::entry {

void follow_moved_shadow(const Entry& entry, const std::string& id_before) {
    const auto shadow = entry.get_shadow_id();
    if (!shadow || *shadow != id_before) return;
    const std::string moved_to = entry.get_id();
    if (moved_to == id_before) return;
    Entry target = entry;
    target.set_optional_text(TextCell::ShadowId, moved_to);
}

}  // namespace cloudapi::vfs::entry
