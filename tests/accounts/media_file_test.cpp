// The media-file test by name extension.
#include <gtest/gtest.h>

#include "vfs/entry/media_file.hpp"
#include "vfs/provider/cloud_api_registry.hpp"

namespace cloudapi {

using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::is_media_file_name;
using cloudapi::vfs::entry::is_video_file;
using cloudapi::vfs::provider::get_base_fs_api;

namespace {

// The text after the last dot decides, in either case, and something must stand before that dot.
// "archive.tar.mp3" passes on "mp3" and "movie.mkv.part" fails on "part"; "..mp4" passes because a
// dot precedes the last one, while ".mp4" has nothing there and fails. The whole extension has to
// match, so "mp" and "mp44" both fail, and so do the full-width letters of the last row.
TEST(MediaFile, JudgesByTheExactExtensionAfterTheLastDot) {
    struct Case {
        const char* name;
        bool media;
    };
    const Case cases[] = {
        {"clip.MKV", true},        {"clip.Mp4", true},      {"song.flac", true},
        {"talk.amr", true},        {"track.m4a", true},     {"archive.tar.mp3", true},
        {"..mp4", true},           {"a.M2TS", true},        {"movie.mkv.part", false},
        {"movie", false},          {"movie.", false},       {".mp4", false},
        {"clip.m2v", false},       {"clip.mp", false},      {"clip.mp44", false},
        {"", false},               {"clip.ｍｐ4", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_media_file_name(c.name), c.media) << c.name;
}

TEST(MediaFile, EntriesAreJudgedByTheLastNameOfTheirPathAndFoldersNever) {
    const auto& storage = *get_base_fs_api();
    const Entry root = Entry::make(EntryAttr::make("0", "/", FileType::Directory), storage);
    // The parent has to be set for the expected result: the same file name without one counts as
    // the root and is refused, as the last check shows.
    auto in_root = [&](const char* name, FileType type) {
        Entry entry = Entry::make(EntryAttr::make(name, name, type), storage);
        entry.set_parent(root);
        return entry;
    };
    EXPECT_TRUE(is_video_file(in_root("clip.mkv", FileType::RegularFile)));
    // The name alone would pass here; the Directory type has to overrule it.
    EXPECT_FALSE(is_video_file(in_root("show.mp4", FileType::Directory)));
    EXPECT_FALSE(is_video_file(in_root("notes.txt", FileType::RegularFile)));
    // A parentless entry is the root, whatever its name.
    EXPECT_FALSE(is_video_file(Entry::make(EntryAttr::make("1", "clip.mkv", FileType::RegularFile), storage)));
}

}  // namespace
}  // namespace cloudapi
