/*
 * Keeps each hash kind in just one place, inline or in the map, so get and all never meet two
 * values for one kind.
 */
#include "vfs/entry/compact_hashes.hpp"

#include <utility>

namespace cloudapi::vfs::entry {

void CompactHashes::set(HashKind kind, std::string text) {
    // Setting the inline kind again replaces its text: Md5 twice leaves one inline hash and no
    // map.
    if (!has_first_ || first_kind_ == kind) {
        first_kind_ = kind;
        first_text_ = std::move(text);
        has_first_ = true;
        return;
    }
    if (!more_) more_ = std::make_unique<EntryHashes>();
    (*more_)[kind] = std::move(text);
}

std::optional<std::string> CompactHashes::get(HashKind kind) const {
    if (has_first_ && first_kind_ == kind) return first_text_;
    if (!more_) return std::nullopt;
    const auto it = more_->find(kind);
    if (it == more_->end()) return std::nullopt;
    return it->second;
}

EntryHashes CompactHashes::all() const {
    EntryHashes hashes;
    if (more_) hashes = *more_;
    if (has_first_) hashes[first_kind_] = first_text_;
    return hashes;
}

}  // namespace cloudapi::vfs::entry
