/*
 * Judges whether an entry is video or audio: folders are turned away, and the last path
 * component's extension is folded and looked up in a fixed table.
 */
#include "vfs/entry/media_file.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "vfs/entry/names.hpp"
#include "kit/vpath.hpp"

namespace cloudapi::vfs::entry {

using kit::VPath;

namespace {

// Lower case and without the dot, since the folded extension is compared exactly. The size must
// equal the number of entries: a spare one would be empty and match "clip.".
constexpr std::array<std::string_view, 31> kMediaExtensions{
    "mkv", "mp4",  "avi", "mpg",  "mpeg", "mov", "rm",  "webm", "m4v", "ts",  "wmv",
    "mts", "m2ts", "3gp", "flv",  "f4v",  "rmvb", "vob", "asf", "wav", "wave", "mp3",
    "ogg", "oga",  "flac", "ape", "dts",  "dff", "dsf", "amr",  "m4a"};

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool is_media_file_name(std::string_view name) {
    const auto extension = name_extension(name);
    if (!extension) return false;
    std::string folded(*extension);
    std::transform(folded.begin(), folded.end(), folded.begin(), ascii_lower);
    return std::find(kMediaExtensions.begin(), kMediaExtensions.end(), folded) != kMediaExtensions.end();
}

bool is_video_file(const Entry& entry) {
    if (entry.is_dir()) return false;
    const VPath path(entry.get_path());
    return is_media_file_name(path.file_name());
}

}  // namespace cloudapi::vfs::entry
