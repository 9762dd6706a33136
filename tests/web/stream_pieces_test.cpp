// The pieces of file streams: the range a Range header selects for a
// stream, link encoding, the order of names in playlists and the playlist
// text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "web/link_encoding.hpp"
#include "web/media_playlist.hpp"
#include "web/stream_range.hpp"

namespace {

using cloudapi::web::StreamRange;
using cloudapi::web::build_playlist;
using cloudapi::web::evaluate_stream_range;
using cloudapi::web::link_encode;
using cloudapi::web::playlist_name_less;
using StreamKind = StreamRange::Kind;

TEST(StreamRangeTest, HeaderAgainstSize) {
    struct Case {
        std::optional<std::string> header;
        std::uint64_t size;
        StreamKind kind;
        std::uint64_t start;
        std::uint64_t end;
        std::uint64_t length;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 1000, StreamKind::Whole, 0, 999, 1000},
        {"bytes=100-199", 1000, StreamKind::Partial, 100, 199, 100},
        {"bytes=500-", 1000, StreamKind::Partial, 500, 999, 500},
        {"bytes=-100", 1000, StreamKind::Partial, 900, 999, 100},
        {"bytes=-1000", 1000, StreamKind::Partial, 0, 999, 1000},
        // A suffix longer than the file is skipped: the whole file, 200.
        {"bytes=-5000", 1000, StreamKind::Whole, 0, 999, 1000},
        // An end past the end is cut at the last byte.
        {"bytes=999-", 1000, StreamKind::Partial, 999, 999, 1},
        {"bytes=900-5000", 1000, StreamKind::Partial, 900, 999, 100},
        // A start at or past the end has nothing to send.
        {"bytes=1000-", 1000, StreamKind::Unsatisfiable, 0, 0, 0},
        {"bytes=5000-", 1000, StreamKind::Unsatisfiable, 0, 0, 0},
        {"bytes=1000-1000", 1000, StreamKind::Unsatisfiable, 0, 0, 0},
        {"bytes=0-10, 5000-", 1000, StreamKind::Unsatisfiable, 0, 0, 0},
        // Several ranges: each sets the bounds it gives, in order.
        {"bytes=0-10, 100-199", 1000, StreamKind::Partial, 100, 199, 100},
        // Bounds that end up crossed are refused too.
        {"bytes=0-10,-50", 1000, StreamKind::Unsatisfiable, 0, 0, 0},
        // First position after the last: refused, never a wrapped length.
        {"bytes=500-100", 1000, StreamKind::Unsatisfiable, 0, 0, 0},
        {"bytes=0-99,500-100", 1000, StreamKind::Unsatisfiable, 0, 0, 0},
        // Malformed or of another unit: as if absent.
        {"bytes=abc", 1000, StreamKind::Whole, 0, 999, 1000},
        {"items=0-1", 1000, StreamKind::Whole, 0, 999, 1000},
        {"bytes=", 1000, StreamKind::Whole, 0, 999, 1000},
        {"bytes=-", 1000, StreamKind::Whole, 0, 999, 1000},
        {"bytes=1-2-3", 1000, StreamKind::Whole, 0, 999, 1000},
        {"bytes=99999999999999999999-", 1000, StreamKind::Whole, 0, 999, 1000},
        // An empty file sends nothing; a range in it starts at its end.
        {std::nullopt, 0, StreamKind::Whole, 0, 0, 0},
        {"bytes=0-", 0, StreamKind::Unsatisfiable, 0, 0, 0},
        {"bytes=-10", 0, StreamKind::Whole, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header.value_or("(none)") + " of " + std::to_string(c.size));
        const StreamRange range =
            evaluate_stream_range(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, c.size);
        EXPECT_EQ(range.kind, c.kind);
        EXPECT_EQ(range.length, c.length);
        if (c.kind != StreamKind::Unsatisfiable) {
            EXPECT_EQ(range.start, c.start);
            EXPECT_EQ(range.end, c.end);
        }
    }
}

TEST(LinkEncodingTest, OnlyUnreservedBytesStay) {
    EXPECT_EQ(link_encode("a b.mkv"), "a%20b.mkv");
    EXPECT_EQ(link_encode("Az09-._~"), "Az09-._~");
    EXPECT_EQ(link_encode("/dav/x/\"q\"+?&#%"), "%2Fdav%2Fx%2F%22q%22%2B%3F%26%23%25");
    EXPECT_EQ(link_encode("\xC3\xA9\xFF"), "%C3%A9%FF");
    EXPECT_EQ(link_encode(""), "");
}

TEST(PlaylistOrderTest, NamesAsPeopleCount) {
    // Each pair: the first name comes before the second and not after it.
    const std::vector<std::pair<std::string, std::string>> ordered = {
        {"ep2.mkv", "ep10.mkv"},
        {"a100.mkv", "a19.mkv"},  // the shared 1 is passed over; 00 reads 0, before 9
        {"ep10.mkv", "song.MP3"},
        {"A.mkv", "a.mkv"},        // code points
        {"ep1", "ep1.mkv"},        // a proper prefix first
        {"x007y", "x7z"},          // equal numbers pass the next character; then bytes
        {"b\xEF\xBC\x92.mkv", "b\xEF\xBC\x93.mkv"},  // fullwidth digits: equal empty runs, bytes decide
        {"t4294967297", "t3"},     // numbers wrap modulo 2^32: 1 before 3
    };
    for (const auto& [first, second] : ordered) {
        SCOPED_TRACE(first + " / " + second);
        EXPECT_TRUE(playlist_name_less(first, second));
        EXPECT_FALSE(playlist_name_less(second, first));
    }
    EXPECT_FALSE(playlist_name_less("same.mkv", "same.mkv"));
}

TEST(PlaylistTextTest, LinesLinksAndMissingNames) {
    auto text = build_playlist({"/dav/show/ep10.mkv", "/dav/show/ep2.mkv", "/dav/show/a b.mp3"},
                               "http://h:1/static/http/h:1/false", "?token=t%2B");
    ASSERT_TRUE(text) << text.error().display();
    EXPECT_EQ(*text,
              "#EXTM3U\n"
              "#EXTINF:0,a b.mp3\n"
              "http://h:1/static/http/h:1/false/%2Fdav%2Fshow%2Fa%20b.mp3?token=t%2B\n"
              "#EXTINF:0,ep2.mkv\n"
              "http://h:1/static/http/h:1/false/%2Fdav%2Fshow%2Fep2.mkv?token=t%2B\n"
              "#EXTINF:0,ep10.mkv\n"
              "http://h:1/static/http/h:1/false/%2Fdav%2Fshow%2Fep10.mkv?token=t%2B\n");

    auto empty = build_playlist({}, "http://h/static/http/h/true", "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "#EXTM3U\n");

    auto nameless = build_playlist({"/dav/a.mkv", "/"}, "http://h/static/http/h/true", "");
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error().kind(), cloudapi::kit::ErrorKind::NotFound);
    EXPECT_EQ(nameless.error().message(), "file_name not found");
}

}  // namespace
