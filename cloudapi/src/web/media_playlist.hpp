// M3U playlists of a folder's media files, as players fetch them from a
// file stream link: the files ordered the way people count ("ep2" before
// "ep10"), each with a link back to its own stream.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/core_error.hpp"

namespace cloudapi::web {

using kit::Result;

// Whether name `a` comes before name `b` (both read as UTF-8, invalid
// sequences replaced). Equal characters are passed over; at the first
// differing pair, two numeric characters compare by the runs of ASCII
// digits that start there (an empty run is 0, values wrap modulo 2^32),
// and equal numbers pass over the character after each run; other pairs
// compare by code point. Undecided walks fall back to the bytes.
bool playlist_name_less(std::string_view a, std::string_view b);

// The playlist: "#EXTM3U", then for each file, in name order, "#EXTINF:0,"
// with its name and the link `link_base` + "/" + the link-encoded full
// path + `link_suffix`. NotFound "file_name not found" for a path without a
// last component.
Result<std::string> build_playlist(std::vector<std::string> paths, std::string_view link_base,
                                   std::string_view link_suffix);

}  // namespace cloudapi::web
