// Whether an entry is a video or audio file, judged by the extension of its
// name alone (the playlists of folder streams take these files).
#pragma once

#include <string_view>

#include "vfs/entry/entry.hpp"

namespace cloudapi::vfs::entry {

// The extension test on a name: the text after the last "." (none when the
// only "." is the first character), ASCII case folded, matched exactly.
bool is_media_file_name(std::string_view name);

// False for folders; otherwise the name test on the last component of the
// entry's path.
bool is_video_file(const Entry& entry);

}  // namespace cloudapi::vfs::entry
