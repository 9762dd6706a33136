// Who a read of a file's content is for. The file's own readers (the drive,
// /dav, streams, the API) count the reads of it that fail, and a file that
// keeps failing them is marked corrupted. A copy of the file to another
// place (a copy task reading its source through its destination's link)
// only fails and retries that copy: the source stays as it was for its own
// readers once its storage answers again.
#pragma once

#include <cstdint>

namespace cloudapi::vfs::entry {

enum class ReaderKind : std::uint8_t { Own, Copy };

}  // namespace cloudapi::vfs::entry
