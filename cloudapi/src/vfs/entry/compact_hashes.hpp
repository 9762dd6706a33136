// The hashes of an entry, shaped for the usual case of one hash: the first
// hash set is kept inline, any further kinds in a map allocated only then.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vfs/entry/entry.hpp"

namespace cloudapi::vfs::entry {

class CompactHashes {
public:
    void set(HashKind kind, std::string text);
    std::optional<std::string> get(HashKind kind) const;
    EntryHashes all() const;

private:
    std::string first_text_;
    // Every kind but the first one's; null while there is none.
    std::unique_ptr<EntryHashes> more_;
    HashKind first_kind_ = HashKind::Md5;
    bool has_first_ = false;
};

}  // namespace cloudapi::vfs::entry
