// Trimming the block buffers over the pool limit: idle sessions' blocks
// first, then the blocks read to their end longest ago, then any block;
// never a block that a pending read overlaps.
#include <gtest/gtest.h>

#include "transfers/download/eviction.hpp"
#include "downloads_support.hpp"

namespace cloudapi {

using cloudapi::kit::clock;
using cloudapi::transfers::download::BufferBlock;
using cloudapi::transfers::download::DownloadSession;
using cloudapi::transfers::download::Downloader;
using cloudapi::transfers::download::evict_idle_blocks;
using cloudapi::vfs::provider::CloudAPIDownloaderConfig;

namespace {

using testing::IdleDownloader;

// Checks evict_idle_blocks() on a Downloader that no thread works on, so the tests fill in its
// sessions, blocks and byte count directly, without locks. The blocks are 512 KiB each and the
// pool is 1 MiB, which two of them fill exactly. After a trim the tests compare the starts of the
// blocks left, the bytes counted and the sessions.
constexpr std::uint64_t KiB = 1024;

CloudAPIDownloaderConfig one_mib_pool() {
    CloudAPIDownloaderConfig config;
    config.max_download_threads = 1;
    config.max_buffer_pool_size_mb = 1;
    return config;
}

// `end` is the last byte itself: a block from 0 ends at 524287. used_bytes has to grow along with
// the list, because the two describe the same pool.
void add_block(Downloader& d, std::uint64_t start, std::vector<std::uint64_t> holders) {
    BufferBlock block;
    block.holders = std::move(holders);
    block.data.assign(512 * KiB, 'x');
    block.start = start;
    block.end = start + 512 * KiB - 1;
    d.buffer.used_bytes += block.length();
    d.buffer.blocks.push_back(std::move(block));
}

std::vector<std::uint64_t> starts(const Downloader& d) {
    std::vector<std::uint64_t> out;
    for (const auto& block : d.buffer.blocks) out.push_back(block.start);
    return out;
}

TEST(Eviction, AnIdleSessionLeavesWithItsOwnBlocksUpToOneAPendingReadNeeds) {
    IdleDownloader d(8 << 20, one_mib_pool(), 1);
    Downloader& downloader = *d.downloader;
    const auto now = clock().system_now();
    downloader.sessions = {DownloadSession{1, 0, 10, now, false},
                           DownloadSession{2, 0, 10, now - std::chrono::seconds(6), false}};
    add_block(downloader, 0, {2});
    add_block(downloader, 512 * KiB, {2});
    add_block(downloader, 1024 * KiB, {1, 2});
    add_block(downloader, 1536 * KiB, {1});
    // Four blocks make 2 MiB, so two must go. This read falls in the block from 512 KiB, which
    // stays although its one holder, session 2, is dropped. The blocks at 0 and 1024 KiB leave,
    // the latter even though session 1 holds it too.
    d.queue(600 * KiB, 10, 1);
    evict_idle_blocks(downloader);
    EXPECT_EQ(starts(downloader), (std::vector<std::uint64_t>{512 * KiB, 1536 * KiB}));
    EXPECT_EQ(downloader.buffer.used_bytes, 1024 * KiB);
    ASSERT_EQ(downloader.sessions.size(), 1u);
    EXPECT_EQ(downloader.sessions[0].sessionid, 1u);
}

TEST(Eviction, BlocksReadLongestAgoGoFirstAndPendingReadsKeepTheirs) {
    IdleDownloader d(8 << 20, one_mib_pool(), 1);
    Downloader& downloader = *d.downloader;
    const auto now = clock().system_now();
    downloader.sessions = {DownloadSession{1, 0, 10, now - std::chrono::seconds(60), false}};
    for (std::uint64_t i = 0; i < 4; ++i) add_block(downloader, i * 512 * KiB, {1});
    // Blocks 2 and 0 were read to their end and 1 and 3 were not, so the first two go, which
    // leaves 1 MiB. The lone session stays although its time is 60 s back.
    downloader.buffer.blocks[2].read_to_end_time = now - std::chrono::seconds(2);
    downloader.buffer.blocks[0].read_to_end_time = now - std::chrono::seconds(1);
    evict_idle_blocks(downloader);
    EXPECT_EQ(starts(downloader), (std::vector<std::uint64_t>{512 * KiB, 1536 * KiB}));
    EXPECT_EQ(downloader.sessions.size(), 1u);

    for (std::uint64_t i : {0u, 2u}) add_block(downloader, i * 512 * KiB, {1});
    std::sort(downloader.buffer.blocks.begin(), downloader.buffer.blocks.end(),
              [](const BufferBlock& a, const BufferBlock& b) { return a.start < b.start; });
    // This read overlaps the four blocks, so the pool stays at twice its limit.
    d.queue(0, 2048 * KiB, 1);
    evict_idle_blocks(downloader);
    EXPECT_EQ(downloader.buffer.blocks.size(), 4u);
    EXPECT_EQ(downloader.buffer.used_bytes, 2048 * KiB);
}

TEST(Eviction, NothingHappensUnderTheThreshold) {
    IdleDownloader d(8 << 20, one_mib_pool(), 1);
    add_block(*d.downloader, 0, {1});
    // One block of 512 KiB is within the pool, so even a block read to its end is kept.
    d.downloader->buffer.blocks[0].read_to_end_time = clock().system_now();
    evict_idle_blocks(*d.downloader);
    EXPECT_EQ(d.downloader->buffer.blocks.size(), 1u);
}

}  // namespace
}  // namespace cloudapi
