// How download threads pick their ranges: grouping of close reads, reads
// handed to a busy thread that covers them, read-ahead after the last
// range, the buffer limit, the file's end and the read length.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "transfers/download/assign.hpp"
#include "transfers/download/fetch.hpp"
#include "downloads_support.hpp"
#include "kit/throttler.hpp"
#include "kit/clock.hpp"

namespace cloudapi {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::ManualClock;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::Throttler;
using cloudapi::kit::throttler_consume;
using cloudapi::transfers::download::DownloadThread;
using cloudapi::transfers::download::FetchOrder;
using cloudapi::transfers::download::ThreadState;
using cloudapi::transfers::download::assign_downloader;
using cloudapi::transfers::download::get_read_length;
using cloudapi::transfers::download::readahead_ratio;
using cloudapi::vfs::provider::CloudAPIDownloaderConfig;

namespace {

using testing::IdleDownloader;

constexpr std::uint64_t MiB = 1048576;

// Only the thread count and the pool size vary between tests. The least read length stays at 512
// KiB, which is the lower bound that the read length test expects as 512 * 1024.
CloudAPIDownloaderConfig config_of(std::uint8_t threads, std::uint64_t pool_mb) {
    CloudAPIDownloaderConfig config;
    config.max_download_threads = threads;
    config.min_read_length_kb = 512;
    config.max_buffer_pool_size_mb = pool_mb;
    return config;
}

// Puts an order on its thread by hand, so that a later assign_downloader call sees the thread as
// busy. The stored end is inclusive: start 0 with a length of 32 MiB gives 33554431. An order of
// length 0 at position 0 would wrap the end round to the largest value, so only orders with bytes
// in them belong here.
void publish(DownloadThread& thread, const FetchOrder& order) {
    thread.start_position.store(order.start);
    thread.end_position.store(order.start + order.length - 1);
    thread.state.store(order.kind);
}

// The first read ends at 65535 and the second starts 300 KiB later, more than the 256 KiB within
// which reads are grouped. Thread 0 therefore takes only the first one, yet its range grows to 32
// MiB and so covers the second.
TEST(Assign, CloseReadsGoTogetherAndReadsInsideABusyRangeGoToItsThread) {
    IdleDownloader d(100 * MiB, config_of(4, 128), 2);
    const auto first = d.queue(0, 65536, 1);
    const auto far = d.queue(65536 + 300 * 1024, 4096, 1);

    auto order = assign_downloader(d.thread(0));
    ASSERT_TRUE(order);
    EXPECT_EQ(order->kind, ThreadState::RequestingData);
    EXPECT_EQ(order->start, 0u);
    EXPECT_EQ(order->length, 32 * MiB);
    EXPECT_EQ(first->downloaderid.get(), std::uint8_t{0});
    EXPECT_FALSE(far->downloaderid.get());
    EXPECT_EQ(d.thread(0).session_ids.get(), (std::vector<std::uint64_t>{1}));
    // Without this step thread 0 would show no range, and the next call could not find that
    // position 372736 lies inside 0 to 33554431.
    publish(d.thread(0), *order);

    auto second = assign_downloader(d.thread(1));
    ASSERT_TRUE(second);
    // Thread 1 asked, but the read goes to thread 0, which will fetch those bytes anyway. With no
    // read left to take, thread 1 reads ahead from the end of the last range and takes over its
    // session id.
    EXPECT_EQ(far->downloaderid.get(), std::uint8_t{0});
    EXPECT_EQ(second->kind, ThreadState::Readahead);
    EXPECT_EQ(second->start, 32 * MiB);
    EXPECT_EQ(second->length, 32 * MiB);
    EXPECT_EQ(d.thread(1).session_ids.get(), (std::vector<std::uint64_t>{1}));
}

// The gap is 200 KiB, so one call hands both reads to thread 0 although they belong to different
// sessions, and the thread then carries both session ids.
TEST(Assign, ReadsWithin256KiBAreOneRange) {
    IdleDownloader d(100 * MiB, config_of(4, 128), 1);
    const auto a = d.queue(40 * MiB, 1000, 1);
    const auto b = d.queue(40 * MiB + 1000 + 200 * 1024, 1000, 2);
    auto order = assign_downloader(d.thread(0));
    ASSERT_TRUE(order);
    EXPECT_EQ(order->start, 40 * MiB);
    EXPECT_EQ(a->downloaderid.get(), std::uint8_t{0});
    EXPECT_EQ(b->downloaderid.get(), std::uint8_t{0});
    EXPECT_EQ(d.thread(0).session_ids.get(), (std::vector<std::uint64_t>{1, 2}));
}

TEST(Assign, ReadAheadFollowsTheLastRangeAndStopsAtTheLimitsAndTheEnd) {
    // The file is smaller than the 32 MiB a range may have, so the one read below yields a range
    // cut to 10 MiB.
    IdleDownloader d(10 * MiB, config_of(4, 128), 1);
    // With no read queued and no earlier range to follow, the answer is an Idle order, not an
    // error.
    auto nothing = assign_downloader(d.thread(0));
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing->kind, ThreadState::Idle);

    d.queue(0, 4096, 1);
    auto order = assign_downloader(d.thread(0));
    ASSERT_TRUE(order);
    EXPECT_EQ(order->start, 0u);
    EXPECT_EQ(order->length, 10 * MiB);
    // Dropping the read leaves only the last range to follow. Read-ahead would begin at 10 MiB,
    // which is already the file's end.
    d.downloader->requests.clear();
    auto past_end = assign_downloader(d.thread(0));
    ASSERT_TRUE(past_end);
    EXPECT_EQ(past_end->kind, ThreadState::Idle);

    IdleDownloader full(100 * MiB, config_of(4, 1), 1);
    // The first number is the last position handed out, inclusive, so read-ahead is due at exactly
    // 1 MiB. Setting it by hand spares a real read.
    full.downloader->last_assignment = std::make_pair(std::uint64_t{MiB - 1}, std::uint8_t{0});
    // Twice the pool of 1 MB. Only the counter is set and no block is stored, so the limit is
    // judged by used_bytes; putting it back to 0 lets the same thread read ahead.
    full.downloader->buffer.used_bytes = 2 * MiB;
    auto over = assign_downloader(full.thread(0));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->kind, ThreadState::Idle);
    full.downloader->buffer.used_bytes = 0;
    auto ahead = assign_downloader(full.thread(0));
    ASSERT_TRUE(ahead);
    EXPECT_EQ(ahead->kind, ThreadState::Readahead);
    EXPECT_EQ(ahead->start, MiB);
}

TEST(Assign, AThreadThatLeftTheTableGetsNotFound) {
    IdleDownloader d(MiB, config_of(1, 128), 1);
    // The handle is copied out before the table is cleared, because the call below still
    // dereferences it.
    const auto thread = d.downloader->threads.at(0);
    d.downloader->threads.clear();
    auto order = assign_downloader(*thread);
    ASSERT_FALSE(order);
    EXPECT_EQ(order.error(), CoreError(ErrorKind::NotFound, "assign_downloader error, thread 0 not found"));
}

TEST(Assign, TheReadLengthFollowsTheRatioWithinItsBounds) {
    IdleDownloader d(100 * MiB, config_of(4, 128), 1);
    struct Case {
        double ratio;
        std::uint64_t length;
    };
    // The length is the ratio times 32 MiB, held between 512 KiB and 32 MiB: 0.25 gives 8 MiB.
    // Infinity, NaN and negative ratios need settling before any conversion, since turning such a
    // double into an unsigned integer is undefined in C++.
    const std::vector<Case> cases = {
        {1.0, 32 * MiB},
        {0.25, 8 * MiB},
        {0.0, 512 * 1024},
        {std::numeric_limits<double>::infinity(), 32 * MiB},
        {std::nan(""), 512 * 1024},
        {-3.0, 512 * 1024},
    };
    for (const auto& c : cases) {
        d.downloader->ratio.set(c.ratio);
        EXPECT_EQ(get_read_length(d.thread(0)), c.length) << c.ratio;
    }
}

// An empty ratio means that bytes were read but no window has closed, so the rate is still
// unknown. That differs from 0.0, which says nothing was read. The manual clock decides when a
// window closes, so no test run has to wait.
TEST(Assign, TheRatioWaitsForTheReadMetersFirstRate) {
    ManualClock manual;
    ScopedClock scoped(manual);
    struct Case {
        std::string name;
        // Bytes read in the first window, and in a second one after it closed.
        std::uint64_t first;
        std::optional<std::uint64_t> second;
        double dsmb;
        std::optional<double> ratio;
    };
    const std::vector<Case> cases = {
        {"reads in the first window, no rate yet", 4 * MiB, std::nullopt, 100.0 * MiB, std::nullopt},
        {"no reads at all", 0, std::nullopt, 100.0 * MiB, 0.0},
        {"a closed window of 50 MiB/s", 50 * MiB, 1, 100.0 * MiB, 0.5},
    };
    for (const auto& c : cases) {
        Throttler meter(0.0, 1);
        // A count of 0 leaves the meter untouched, which is the state the row without reads is
        // about.
        if (c.first > 0) testing::run(throttler_consume(meter, c.first));
        if (c.second) {
            // One millisecond past the second puts the next read outside the first window. That
            // read is a single byte: it serves to close the window, and 50 MiB/s over 100 MiB/s
            // then gives 0.5.
            manual.advance(std::chrono::seconds(1) + std::chrono::milliseconds(1));
            testing::run(throttler_consume(meter, *c.second));
        }
        const auto ratio = readahead_ratio(meter, c.dsmb);
        ASSERT_EQ(ratio.has_value(), c.ratio.has_value()) << c.name;
        if (ratio) {
            // The tolerance leaves room for the extra millisecond: 50 MiB over 1.001 s would give
            // about 0.4995.
            EXPECT_NEAR(*ratio, *c.ratio, 0.01) << c.name;
        }
    }
}

}  // namespace
}  // namespace cloudapi
