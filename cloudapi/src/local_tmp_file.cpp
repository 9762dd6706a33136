/*
 * Takes over the entry and the ranges, and keeps a given shadow only as a WeakEntry.
 */
#include "local_tmp_file.hpp"

#include <utility>

namespace cloudapi {

LocalTmpFile::LocalTmpFile(EntryPtr entry, FilledRanges filled, std::optional<Entry> shadow)
    : entry_(std::move(entry)), filled_(std::move(filled)) {
    if (shadow) shadow_.emplace(*shadow);
}

}  // namespace cloudapi
