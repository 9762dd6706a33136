/*
 * Picks the loader by the kind of the saved source. The two path kinds hand their value to an
 * entry helper and pass its result on, while inline content is set here without waiting.
 */
#include "transfers/queue/upload_source.hpp"

#include <cstdint>
#include <span>

#include "vfs/entry/attached.hpp"

namespace cloudapi::transfers::queue {

using kit::Task;
using kit::VoidResult;
using vfs::entry::Entry;
using vfs::entry::link_entry_by_path;
using vfs::entry::load_local_entry;

Task<VoidResult> attach_upload_source(const Entry& entry, const UploadTask& record) {
    switch (record.source.kind) {
        case UploadSource::SourcePath:
            // A record without saved ranges is loaded with an empty ByteRanges.
            co_return co_await load_local_entry(entry, record.source.value,
                                                record.filled_ranges.value_or(ByteRanges{}));
        case UploadSource::SourceContent: {
            Entry target = entry;
            const auto& bytes = record.source.value;
            target.set_inline_content(std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
            target.set_size(bytes.size());
            co_return VoidResult{};
        }
        case UploadSource::RemotePath:
            co_return co_await link_entry_by_path(entry, record.source.value);
    }
    // Reached only by a kind outside the three cases, which succeeds with nothing attached.
    co_return VoidResult{};
}

}  // namespace cloudapi::transfers::queue
