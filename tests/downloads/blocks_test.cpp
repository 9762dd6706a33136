// The pieces of the download machinery that need no server: block look-up,
// filling reads from blocks, storing chunks against their neighbours, read
// sessions, the Content-Range forms, the tunable forms and the text forms.
#include <gtest/gtest.h>

#include "http_client/content_range.hpp"
#include "transfers/download/download_error.hpp"
#include "transfers/download/download_session.hpp"
#include "transfers/download/file_buffer.hpp"
#include "transfers/download/read_request.hpp"
#include "transfers/download/tunables.hpp"
#include "vfs/entry/read_from_url.hpp"

namespace cloudapi {

using cloudapi::kit::Clock;
using cloudapi::kit::PieceBuffer;
using cloudapi::transfers::download::BufferBlock;
using cloudapi::http_client::ContentRange;
using cloudapi::transfers::download::DownloadError;
using cloudapi::transfers::download::DownloadSession;
using cloudapi::transfers::download::FileBuffer;
using cloudapi::transfers::download::ReadRequest;
using cloudapi::transfers::download::copy_held_prefix_to;
using cloudapi::transfers::download::copy_range_to;
using cloudapi::transfers::download::download_error_form;
using cloudapi::transfers::download::find_block;
using cloudapi::transfers::download::fmt_download_sessions;
using cloudapi::transfers::download::fmt_read_request;
using cloudapi::transfers::download::is_session_inactive;
using cloudapi::transfers::download::join_or_open_session;
using cloudapi::http_client::parse_content_range;
using cloudapi::transfers::download::parse_u128_tunable;
using cloudapi::transfers::download::store_chunk;
using cloudapi::transfers::download::window_held;
using cloudapi::vfs::entry::url_origin;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Block [start, end] whose bytes are (offset % 251).
BufferBlock block_of(std::uint64_t start, std::uint64_t end) {
    BufferBlock block;
    // The end is inclusive, so block_of(0, 99) holds 100 bytes. Because 251 is prime, the pattern
    // does not repeat at powers of two, and bytes misplaced by 256, say, show up as wrong. Offset
    // 300 holds 49.
    for (std::uint64_t i = start; i <= end; ++i) block.data.push_back(static_cast<char>(i % 251));
    block.start = start;
    block.end = end;
    return block;
}

// Takes a count where block_of takes an inclusive end: expected(89, 11) covers positions 89 to 99.
// Both must keep the same pattern, or every comparison of contents fails.
Bytes expected(std::uint64_t start, std::uint64_t count) {
    Bytes out;
    for (std::uint64_t i = start; i < start + count; ++i) out.push_back(static_cast<std::uint8_t>(i % 251));
    return out;
}

// One fixed moment for all tests, so that idle times are exact offsets from it and do not depend
// on how fast the tests run.
const Clock::SystemTime kNow = std::chrono::system_clock::now();

// The result is the index of the block, not its address. Both ends belong to a block: 99 is still
// in the first one, while 150 falls in the gap and 300 lies just after the last byte.
TEST(FileBuffer, FindsTheBlockHoldingAPosition) {
    std::vector<BufferBlock> blocks;
    EXPECT_FALSE(find_block(blocks, 0));
    blocks = {block_of(0, 99), block_of(200, 299)};
    EXPECT_EQ(find_block(blocks, 0), 0u);
    EXPECT_EQ(find_block(blocks, 99), 0u);
    EXPECT_FALSE(find_block(blocks, 150));
    EXPECT_EQ(find_block(blocks, 250), 1u);
    EXPECT_FALSE(find_block(blocks, 300));
}

TEST(FileBuffer, ReadsStampOnlyWhenTheyReachTheBlockEnd) {
    std::vector<BufferBlock> blocks = {block_of(0, 99)};
    // Room for both requests in full, 9 + 10 bytes, although the second one delivers less.
    Bytes out(19);
    // This read covers 89 to 97 and stops two bytes short of the block's end at 99, so the block
    // gets no stamp. The next one starts at 98, takes the last two bytes and sets it.
    EXPECT_EQ(copy_held_prefix_to(blocks, 89, 9, kNow, out.data()), 9u);
    EXPECT_FALSE(blocks[0].read_to_end_time);
    // Asking past the block takes what it holds.
    EXPECT_EQ(copy_held_prefix_to(blocks, 98, 10, kNow, out.data() + 9), 2u);
    EXPECT_TRUE(blocks[0].read_to_end_time);
    // 9 + 2 bytes were written; the unused rest is cut off before the comparison.
    out.resize(11);
    EXPECT_EQ(out, expected(89, 11));
}

TEST(FileBuffer, AReadIsFilledWholeOrUpToTheFileEndButNeverAcrossAGap) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;
        std::uint64_t file_size;
        std::uint64_t start;
        std::uint64_t size;
        // The count of bytes written, or empty when the read is refused as a whole.
        std::optional<std::uint64_t> filled;
    };
    // In the first row the read covers 1000 to 1999 and crosses from one block to the next at
    // 1500. In the gap row 1000 to 1499 are held, yet nothing may be written, so the whole range
    // has to be checked before copying starts. Only the file's end shortens a read: from 4000 in a
    // file of 4096 bytes, 96 of the 500 remain.
    const std::vector<Case> cases = {
        {"two touching blocks", {{0, 1499}, {1500, 4095}}, 10000, 1000, 1000, 1000},
        {"a gap", {{0, 1499}, {1600, 4095}}, 10000, 1000, 1000, std::nullopt},
        {"past the end of the file", {{0, 1499}, {1500, 4095}}, 4096, 4000, 500, 96},
        {"nothing at the start", {{100, 199}}, 10000, 50, 100, std::nullopt},
        {"inside one block", {{0, 4095}}, 10000, 10, 20, 20},
    };
    for (const auto& c : cases) {
        std::vector<BufferBlock> blocks;
        for (const auto& [s, e] : c.blocks) blocks.push_back(block_of(s, e));
        // A refused range leaves the destination untouched.
        Bytes dest(static_cast<std::size_t>(c.size), 0xee);
        const auto written = copy_range_to(blocks, c.file_size, c.start, c.size, kNow, dest.data());
        ASSERT_EQ(written, c.filled) << c.name;
        // Starts from the same filler, so bytes written beyond the count fail too: in the row past
        // the file's end, places 96 to 499 must still hold 0xee.
        Bytes want(static_cast<std::size_t>(c.size), 0xee);
        if (c.filled) {
            const Bytes held = expected(c.start, *c.filled);
            std::copy(held.begin(), held.end(), want.begin());
        }
        EXPECT_EQ(dest, want) << c.name;
    }
}

TEST(FileBuffer, StoredChunksAreTrimmedAgainstTheirNeighbours) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> before;
        std::uint64_t chunk_start;
        std::uint64_t chunk_end;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> after;
    };
    // Blocks already stored win and the chunk gives way: 5 to 24 between 0 to 9 and 20 to 29
    // shrinks to 10 to 19. A block lying wholly inside the chunk is the exception: 5 to 34
    // replaces 20 to 29 and becomes 10 to 34. In the row already held, no single block covers 5 to
    // 25, but the two touching ones do, so nothing is stored.
    const std::vector<Case> cases = {
        {"into an empty list", {}, 10, 19, {{10, 19}}},
        {"already held", {{0, 9}, {10, 29}}, 5, 25, {{0, 9}, {10, 29}}},
        {"overlapping both sides", {{0, 9}, {20, 29}}, 5, 24, {{0, 9}, {10, 19}, {20, 29}}},
        {"covering a block", {{0, 9}, {20, 29}}, 5, 34, {{0, 9}, {10, 34}}},
        {"before everything", {{20, 29}}, 0, 25, {{0, 19}, {20, 29}}},
    };
    for (const auto& c : cases) {
        FileBuffer buffer;
        buffer.file_size = 100;
        for (const auto& [s, e] : c.before) {
            buffer.blocks.push_back(block_of(s, e));
            // The blocks are pushed past store_chunk, so the byte count has to be brought up by
            // hand; otherwise the check at the end would start from a wrong total.
            buffer.used_bytes += e - s + 1;
        }
        PieceBuffer data;
        for (std::uint64_t i = c.chunk_start; i <= c.chunk_end; ++i) data.push_back(static_cast<char>(i % 251));
        store_chunk(buffer, c.chunk_start, data, {7});
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        std::uint64_t used = 0;
        for (const auto& block : buffer.blocks) {
            ranges.emplace_back(block.start, block.end);
            // Recounts the bytes from the blocks themselves. In the row that covers a block, the
            // count goes from 20 to 35: 25 new bytes come in and the 10 of the replaced block must
            // be taken off again.
            used += block.length();
            EXPECT_EQ(block.data.size(), block.length()) << c.name;
            // The first byte tells whether the front was cut at the right place: a chunk from 5
            // trimmed to 10 must begin with 10. The cast is needed because char may be signed, and
            // pattern values above 127 would then compare as negative.
            EXPECT_EQ(static_cast<unsigned char>(block.data.front()), block.start % 251) << c.name;
        }
        EXPECT_EQ(ranges, c.after) << c.name;
        EXPECT_EQ(buffer.used_bytes, used) << c.name;
    }
}

TEST(FileBuffer, AChunkContinuingItsFetchsBlockGoesIntoThatBlocksRoom) {
    struct Case {
        std::string name;
        // Spare capacity behind the first 100 bytes of the block.
        std::size_t room;
        std::vector<std::uint64_t> holders;
        // 1000 is the file's size and stands for no next block.
        std::uint64_t next_block_start;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> after;
        bool appended;
    };
    // A block [0, 99] of session 7, then the chunk [100, 199].
    const std::vector<Case> cases = {
        {"room enough", 100, {7}, 1000, {{0, 199}}, true},
        {"too little room", 99, {7}, 1000, {{0, 99}, {100, 199}}, false},
        {"another session's block", 200, {8}, 1000, {{0, 99}, {100, 199}}, false},
        {"overlapping the next block", 200, {7}, 150, {{0, 99}, {100, 149}, {150, 249}}, false},
    };
    for (const auto& c : cases) {
        FileBuffer buffer;
        buffer.file_size = 1000;
        BufferBlock block;
        block.data.reserve(100 + c.room);
        // reserve may allocate more than it is asked for. With even one spare byte more, the row
        // with 99 bytes of room would append, so the exact capacity is checked first.
        ASSERT_EQ(block.data.capacity(), 100 + c.room);
        const Bytes held = expected(0, 100);
        block.data.append(held.begin(), held.end());
        block.end = 99;
        block.holders = c.holders;
        // Stamped as read to its end, so that the test can see the stamp disappear when the block
        // grows and stay when it does not.
        block.read_to_end_time = kNow;
        buffer.blocks.push_back(std::move(block));
        buffer.used_bytes = 100;
        if (c.next_block_start < 1000) {
            buffer.blocks.push_back(block_of(c.next_block_start, c.next_block_start + 99));
            buffer.used_bytes += 100;
        }
        const Bytes bytes = expected(100, 100);
        PieceBuffer data(bytes.begin(), bytes.end());
        store_chunk(buffer, 100, data, {7});
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        std::uint64_t used = 0;
        for (const auto& held : buffer.blocks) {
            ranges.emplace_back(held.start, held.end);
            used += held.length();
            // Compares whole contents, so a chunk appended at the wrong offset or trimmed at the
            // wrong side fails even when the ranges look right.
            EXPECT_EQ(Bytes(held.data.begin(), held.data.end()), expected(held.start, held.length())) << c.name;
        }
        EXPECT_EQ(ranges, c.after) << c.name;
        EXPECT_EQ(buffer.used_bytes, used) << c.name;
        // A grown block has not been read to its new end; the chunk's own
        // buffer is left to the caller when its bytes were copied.
        EXPECT_EQ(buffer.blocks.front().read_to_end_time.has_value(), !c.appended) << c.name;
        // Rows two and three hand the whole buffer over to the new block and leave it empty. In
        // the first row the bytes are copied into the old block, and in the last only a part is
        // stored, so both leave the caller's buffer filled.
        EXPECT_EQ(data.empty(), !c.appended && c.next_block_start == 1000) << c.name;
    }
}

// The last argument is a length: 150 bytes from 50 end at 199, the last byte before the gap, while
// 151 would need 200. A window may run over touching blocks. From 400 the 5000 bytes are cut at
// the file's end, 999, which is held. A start inside the gap fails at once.
TEST(FileBuffer, TheReadAheadWindowIsHeldUpToItsEndOrTheFileEnd) {
    FileBuffer buffer;
    buffer.file_size = 1000;
    buffer.blocks = {block_of(0, 99), block_of(100, 199), block_of(300, 999)};
    EXPECT_TRUE(window_held(buffer, 50, 150));
    EXPECT_FALSE(window_held(buffer, 50, 151));
    EXPECT_TRUE(window_held(buffer, 400, 5000));
    EXPECT_FALSE(window_held(buffer, 250, 10));
}

TEST(Sessions, ReadsJoinTheSessionTheyContinueWithinTheGap) {
    std::vector<DownloadSession> sessions;
    // The counter holds the last id given out, so the first session gets 1.
    std::uint64_t next = 0;
    const std::uint64_t gap = 524288;
    EXPECT_EQ(join_or_open_session(sessions, next, 0, 4095, gap, kNow), 1u);
    EXPECT_EQ(join_or_open_session(sessions, next, 4096, 8191, gap, kNow), 1u);
    EXPECT_EQ(sessions[0].startpos, 0u);
    EXPECT_EQ(sessions[0].endpos, 8191u);
    // Moves the end back by hand to set up the distances. 1000000 is 600000 bytes away, more than
    // the gap of 524288, and opens session 2; 900000 is 500000 away and joins session 1.
    sessions[0].endpos = 400000;
    EXPECT_EQ(join_or_open_session(sessions, next, 1000000, 1000999, gap, kNow), 2u);
    EXPECT_EQ(join_or_open_session(sessions, next, 900000, 900999, gap, kNow), 1u);
    // A read before a session's start never joins it.
    EXPECT_EQ(join_or_open_session(sessions, next, 999999, 999999, gap, kNow), 1u);
    // With a gap of 0 neither session is near enough, so a third one is opened, and a newly opened
    // session counts as waiting.
    EXPECT_EQ(join_or_open_session(sessions, next, 2000000, 2000100, 0, kNow), 3u);
    EXPECT_TRUE(sessions.back().waiting);
}

// The limit lies above 4999 ms and no higher than 6000 ms. A waiting session stays active however
// long ago its last read was, here 60 seconds.
TEST(Sessions, OnlyIdleSessionsThatWaitForNothingAreInactive) {
    DownloadSession session{1, 0, 10, kNow, false};
    EXPECT_FALSE(is_session_inactive(session, kNow + std::chrono::milliseconds(4999)));
    EXPECT_TRUE(is_session_inactive(session, kNow + std::chrono::milliseconds(6000)));
    session.waiting = true;
    EXPECT_FALSE(is_session_inactive(session, kNow + std::chrono::seconds(60)));
    const std::string text = fmt_download_sessions({session});
    EXPECT_TRUE(text.starts_with("sessionid:1, startpos:0, endpos:10, lastreadtime ")) << text;
    // The time of day differs from run to run, so only the length of the text is compared; the
    // sample time has the same width, and the line break counts as well.
    EXPECT_EQ(text.size(), std::string("sessionid:1, startpos:0, endpos:10, lastreadtime 12:00:00.000\n").size());
}

TEST(ContentRange, AcceptedFormsAndTheRest) {
    struct Case {
        std::string value;
        bool ok;
        std::optional<std::uint64_t> first;
        std::optional<std::uint64_t> total;
    };
    // The last position is inclusive and must lie below the total, so 0-100/100 is refused while
    // 0-1023/5000 passes. A star leaves its side empty: no total in the second row, no range in
    // the third. Blanks and tabs may follow the unit, but an equals sign, a missing total or a
    // trailing letter refuses the whole value.
    const std::vector<Case> cases = {
        {"bytes 0-1023/5000", true, 0, 5000},
        {"bytes \t 5-9/*", true, 5, std::nullopt},
        {"bytes */5000", true, std::nullopt, 5000},
        {"bytes 10-5/100", false, {}, {}},
        {"bytes 0-100/100", false, {}, {}},
        {"bytes=0-10/100", false, {}, {}},
        {"bytes 0-10", false, {}, {}},
        {"items 0-1/2", false, {}, {}},
        {"bytes 0-1/2x", false, {}, {}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_content_range(c.value);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.value;
        // A refused value has no fields to compare.
        if (!parsed) continue;
        EXPECT_EQ(parsed->first, c.first) << c.value;
        EXPECT_EQ(parsed->total, c.total) << c.value;
    }
}

TEST(Tunables, TheWideTimeoutTakesDigitsUpTo128Bits) {
    struct Case {
        std::string text;
        bool ok;
    };
    // The long number that is accepted is 2^128 - 1, the largest an unsigned 128-bit integer
    // holds; one more must be refused instead of wrapping to 0. A leading plus is allowed but
    // needs a digit after it, and a minus is refused, not turned into a huge value.
    const std::vector<Case> cases = {
        {"5000", true},
        {"+64", true},
        {"340282366920938463463374607431768211455", true},
        {"340282366920938463463374607431768211456", false},
        {"-1", false},
        {"", false},
        {"+", false},
        {"1.5", false},
        {"0x10", false},
    };
    for (const auto& c : cases) {
        unsigned __int128 value = 0;
        // Only the verdict is compared here, not the number stored in value.
        EXPECT_EQ(parse_u128_tunable(c.text.c_str(), value), c.ok) << c.text;
    }
}

TEST(TextForms, RequestsErrorsAndOrigins) {
    Bytes room(20);
    // The request gets a bare pointer into room, which is therefore declared first and outlives
    // it. Its length matches the size of 20.
    ReadRequest request(10, 20, 3, room.data());
    EXPECT_EQ(fmt_read_request(request), "start:10 size:20 sessionid:3 downloaderid:None");
    request.downloaderid.set(std::uint8_t{2});
    EXPECT_EQ(fmt_read_request(request), "start:10 size:20 sessionid:3 downloaderid:Some(2)");
    const DownloadError fatal{DownloadError::Case::FatalError, "file length \"x\""};
    // Quotes inside the message come out escaped, so the text form still shows where the message
    // ends.
    EXPECT_EQ(download_error_form(fatal), "FatalError(\"file length \\\"x\\\"\")");
    EXPECT_EQ(download_error_form(std::optional<DownloadError>{}), "None");
    EXPECT_EQ(download_error_form(std::optional<DownloadError>{DownloadError{DownloadError::Case::Recoverable, "t"}}),
              "Some(Recoverable(\"t\"))");
    // Paths and queries do not count, the host is compared without regard to case, and port 80 is
    // the same as no port for http. A different scheme or port makes another origin, as the two
    // lines below check.
    EXPECT_EQ(url_origin("http://Example.com/a"), url_origin("http://example.com:80/b?c"));
    EXPECT_NE(url_origin("https://example.com/a"), url_origin("http://example.com/a"));
    EXPECT_NE(url_origin("http://127.0.0.1:1000/a"), url_origin("http://127.0.0.1:1001/a"));
}

}  // namespace
}  // namespace cloudapi
