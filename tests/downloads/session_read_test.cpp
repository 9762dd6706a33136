// Reads of an open cloud file through its Downloader against a fake server
// that honours ranges: sequential and random reads, two readers, the
// buffer-pool limit, the registry and the reaper.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "transfers/download/reaper.hpp"
#include "transfers/download/downloader_table.hpp"
#include "downloads_support.hpp"
#include "vfs/entry/attached.hpp"
#include "vfs/entry/close_delete.hpp"
#include "vfs/entry/read.hpp"

namespace cloudapi {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::ManualClock;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::VPath;
using cloudapi::kit::block_on;
using cloudapi::kit::clock;
using cloudapi::kit::main_runtime;
using cloudapi::transfers::download::Downloader;
using cloudapi::transfers::download::DownloaderPtr;
using cloudapi::transfers::download::ReadRequest;
using cloudapi::transfers::download::downloaders;
using cloudapi::transfers::download::fmt_downloader;
using cloudapi::transfers::download::reap_downloaders_once;
using cloudapi::transfers::download::stop_downloader;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::get_subfiles;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::close_entry_handle;
using cloudapi::vfs::entry::entry_read;
using cloudapi::vfs::entry::open_entry_for_read;
using cloudapi::vfs::provider::CloudAPIDownloaderConfig;

namespace {

using testing::eventually;
using testing::run;

constexpr std::uint64_t kSessionKiB = 1024;
constexpr std::uint64_t kSessionMiB = 1024 * kSessionKiB;

// Byte i holds fake_pattern_byte(i), so a read of n bytes at offset `at` must equal
// content_.substr(at, n).
std::string session_pattern(std::uint64_t size) {
    std::string out(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) out[i] = testing::fake_pattern_byte(i);
    return out;
}

// Each open_file call adds a file to the fake account, lists the folder, opens the entry and notes
// its path. The downloaders live in a table outside the fixture, so the noted paths are what lets
// TearDown find them again.
class SessionReads : public testing::EntryTest {
protected:
    // The downloaders are stopped before the base fixture is taken down. Each one leaves the table
    // first, and a path whose downloader a test or the reaper has already removed is skipped.
    void TearDown() override {
        for (const auto& path : paths_) {
            if (const auto downloader = downloaders().remove(VPath(path))) stop_downloader(*downloader);
        }
        EntryTest::TearDown();
    }

    // An opened cloud file of `size` pattern bytes.
    EntryPtr open_file(const std::string& name, std::uint64_t size) {
        // Each call overwrites content_, so with several files open it holds the text of the last
        // one. Files of equal size have equal bytes, which is why a test may still compare an
        // earlier file of 1000 bytes with it.
        content_ = session_pattern(size);
        fake->add_file(fake->root_id(), name, content_);
        // The file was added on the account's side; the listing must come after that, or find
        // would have no entry to return.
        EXPECT_TRUE(run(get_subfiles(*get_file_system(), std::nullopt, "/acc", true, false, false)));
        EntryPtr file = find("/acc/" + name);
        // The path is noted before the open, so TearDown also covers a file whose open fails.
        paths_.push_back("/acc/" + name);
        EXPECT_TRUE(run(open_entry_for_read(*file, fh, 0)));
        return file;
    }

    // A failed read is reported here and gives an empty string, so the caller's comparison fails
    // too unless it expected no bytes.
    std::string read(const Entry& file, std::uint64_t offset, std::uint64_t length) {
        auto got = run(entry_read(file, fh, offset, length));
        EXPECT_TRUE(got) << got.error().display();
        return got ? testing::text_of(*got) : std::string();
    }

    // This looks in the table without making a downloader, so a null result shows that the path
    // has none.
    DownloaderPtr downloader_of(const std::string& name) {
        return downloaders().find(VPath("/acc/" + name));
    }

    const std::uint64_t fh = 7;
    std::string content_;
    std::vector<std::string> paths_;
};

// The odd 123 bytes make the last read a short one: 6 MiB is 48 reads of 128 KiB, and the 49th
// asks for 128 KiB but gets 123 bytes. substr clips at the end in the same way, so one comparison
// fits both cases.
TEST_F(SessionReads, SequentialReadsComeFromFewRangedRequests) {
    const EntryPtr file = open_file("seq.bin", 6 * kSessionMiB + 123);
    for (std::uint64_t at = 0; at < content_.size(); at += 128 * kSessionKiB) {
        ASSERT_EQ(read(*file, at, 128 * kSessionKiB), content_.substr(at, 128 * kSessionKiB)) << at;
    }
    // A read that starts exactly at the end succeeds with no bytes; it is not an error.
    EXPECT_EQ(read(*file, content_.size(), 10), "");
    const auto asked = server.requests();
    // The 49 reads above may cost at most 8 requests, so one request has to serve many reads.
    EXPECT_GE(asked.size(), 1u);
    EXPECT_LE(asked.size(), 8u);
    for (const auto& request : asked) {
        // A request without a range header becomes the empty string and fails the check as well.
        EXPECT_TRUE(request.header("range").value_or("").starts_with("bytes=")) << request.target;
    }
    const auto downloader = downloader_of("seq.bin");
    ASSERT_TRUE(downloader);
    EXPECT_EQ(downloader->sessions.size(), 1u);
    EXPECT_EQ(downloader->count_download_threads(), 2u);
    EXPECT_EQ(file->get_read_failures(), 0u);
}

// The offsets jump back and forth, and two lengths test the edges: a single byte at 1 MiB, and
// 1000 bytes asked for 100 bytes before the end, of which 100 come back.
TEST_F(SessionReads, ReadsFarApartOpenSessionsAndAllGetTheirBytes) {
    const EntryPtr file = open_file("random.bin", 12 * kSessionMiB);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> reads = {
        {0, 4096}, {9 * kSessionMiB + 5, 70000}, {kSessionMiB, 1}, {12 * kSessionMiB - 100, 1000}, {3 * kSessionMiB + 7, 2 * kSessionMiB}};
    for (const auto& [at, length] : reads) {
        EXPECT_EQ(read(*file, at, length), content_.substr(at, length)) << at;
    }
    const auto downloader = downloader_of("random.bin");
    ASSERT_TRUE(downloader);
    {
        std::lock_guard lock(downloader->sessions_mutex);
        // Five reads were made, and the bound of four lets one of them be served by a session that
        // another had opened.
        EXPECT_GE(downloader->sessions.size(), 4u);
    }
    const std::string text = fmt_downloader(*downloader);
    EXPECT_NE(text.find("downloader 0: sp:"), std::string::npos) << text;
    // The first read of the list starts at 0, so session 1 must show that start.
    EXPECT_NE(text.find("sessionid:1, startpos:0"), std::string::npos) << text;
}

TEST_F(SessionReads, TwoReadersOfOneFileShareItsDownloader) {
    const EntryPtr file = open_file("shared.bin", 5 * kSessionMiB);
    // The second open uses another handle number and adds to the downloader's use count, although
    // both readers below pass the first handle.
    ASSERT_TRUE(run(open_entry_for_read(*file, fh + 1, 0)));
    // The reader runs on a plain thread of its own, so it blocks on the coroutine. An error is
    // returned as text in place of the bytes, which makes the comparison on the test's thread
    // fail.
    auto reader = [&](std::uint64_t from) {
        std::string out;
        for (std::uint64_t at = from; at < content_.size(); at += 256 * kSessionKiB) {
            auto got = block_on(entry_read(*file, fh, at, 256 * kSessionKiB));
            if (!got) return std::string("error: ") + got.error().display();
            out += testing::text_of(*got);
        }
        return out;
    };
    auto first = std::async(std::launch::async, reader, 0);
    auto second = std::async(std::launch::async, reader, 2 * kSessionMiB);
    // Comparing inside EXPECT_TRUE keeps megabytes of file content out of a failure message.
    EXPECT_TRUE(first.get() == content_);
    EXPECT_TRUE(second.get() == content_.substr(2 * kSessionMiB));
    const auto downloader = downloader_of("shared.bin");
    ASSERT_TRUE(downloader);
    // The count follows the opens, two here, not the number of reads.
    EXPECT_EQ(downloader->use_count.get(), 2);
}

TEST_F(SessionReads, TheBuffersStayNearThePoolLimit) {
    CloudAPIDownloaderConfig config;
    config.max_download_threads = 2;
    config.max_buffer_pool_size_mb = 1;
    config.min_read_length_kb = 128;
    // The configuration must be in place before open_file, because the open already makes the
    // downloader.
    fake->set_downloader_config(config);
    const EntryPtr file = open_file("pool.bin", 10 * kSessionMiB);
    const auto downloader = downloader_of("pool.bin");
    ASSERT_TRUE(downloader);
    // This is the highest fill seen in samples taken after each of the 80 reads. The pool is set
    // to 1 MB and the bound below is 2.5 MiB.
    std::uint64_t most = 0;
    for (std::uint64_t at = 0; at < content_.size(); at += 128 * kSessionKiB) {
        ASSERT_EQ(read(*file, at, 128 * kSessionKiB), content_.substr(at, 128 * kSessionKiB)) << at;
        // The lock lasts to the end of this round, so the next read does not run while the test
        // holds it.
        std::lock_guard lock(downloader->buffer_mutex);
        most = std::max(most, downloader->buffer.used_bytes);
    }
    // The limit, plus what the two threads may store within a fetch.
    EXPECT_LE(most, 2 * kSessionMiB + 512 * kSessionKiB);
    // A peak of zero would mean that the samples never saw a filled buffer, and the upper bound
    // would then prove nothing.
    EXPECT_GT(most, 0u);
}

TEST_F(SessionReads, OneDownloaderPerPathEvenForConcurrentFirstOpens) {
    const EntryPtr file = open_file("race.bin", 1000);
    // The open has already made a downloader. It is taken out of the table so that the eight calls
    // below race to make the first one.
    downloaders().remove(VPath("/acc/race.bin"));
    std::vector<std::future<DownloaderPtr>> opens;
    for (int i = 0; i < 8; ++i) {
        opens.push_back(std::async(std::launch::async, [&] { return downloaders().get_or_create(*file).value(); }));
    }
    std::set<Downloader*> seen;
    for (auto& open : opens) seen.insert(open.get().get());
    EXPECT_EQ(seen.size(), 1u);
    // Each of the eight calls counts as a use, the seven that found the downloader as well as the
    // one that made it. The use from open_file belonged to the removed downloader.
    EXPECT_EQ(downloader_of("race.bin")->use_count.get(), 8);
}

// Four cases meet one pass of the reaper: closed for 3 seconds, open but idle for 31, idle for 31
// with a read still queued, and just opened. The first two must go and the last two must stay.
TEST_F(SessionReads, TheReaperForgetsClosedAndLongIdleDownloaders) {
    const EntryPtr closed = open_file("closed.bin", 1000);
    const EntryPtr idle = open_file("idle.bin", 1000);
    const EntryPtr waiting = open_file("waiting.bin", 1000);
    const EntryPtr fresh = open_file("fresh.bin", 1000);
    ASSERT_TRUE(run(close_entry_handle(*closed, fh)));
    // Ages are counted back from the kit's own clock, so no test has to sleep to make a downloader
    // old.
    const auto past = [](std::chrono::seconds ago) { return clock().system_now() - ago; };
    downloader_of("closed.bin")->last_access_time.set(past(std::chrono::seconds(3)));
    downloader_of("idle.bin")->last_access_time.set(past(std::chrono::seconds(31)));
    const auto held = downloader_of("waiting.bin");
    held->last_access_time.set(past(std::chrono::seconds(31)));
    {
        // Outlives the downloader, which may still fill it.
        static std::uint8_t room[10];
        std::lock_guard lock(held->requests_mutex);
        held->requests.push_back(std::make_shared<ReadRequest>(0, 10, 1, room));
    }
    // This pointer is taken before the pass. Afterwards the table no longer has the downloader,
    // and the test could not ask whether it was stopped.
    const auto idle_downloader = downloader_of("idle.bin");
    EXPECT_EQ(reap_downloaders_once(), 2u);
    EXPECT_FALSE(downloader_of("closed.bin"));
    EXPECT_FALSE(downloader_of("idle.bin"));
    EXPECT_TRUE(idle_downloader->stopped.get());
    EXPECT_TRUE(downloader_of("waiting.bin"));
    EXPECT_TRUE(downloader_of("fresh.bin"));
    const std::string log = testing::logged_text();
    EXPECT_NE(log.find("quit /acc/idle.bin with longtime idle"), std::string::npos);
    EXPECT_NE(log.find("quit /acc/closed.bin with usecount == 0"), std::string::npos);
    // A read after the reaper made a new downloader.
    EXPECT_EQ(read(*idle, 10, 5), content_.substr(10, 5));
}

TEST_F(SessionReads, ADownloaderReplacedForAnotherSizeIsStoppedOnceNoReadWaitsOnIt) {
    // A listing since gave each file another size: the next open reads afresh.
    const EntryPtr unread = open_file("unread.bin", 1000);
    EXPECT_EQ(read(*unread, 0, 10), content_.substr(0, 10));
    const auto first = downloader_of("unread.bin");
    // The new size stands in for what a later listing would bring. No read is waiting on the old
    // downloader, so get_or_create can stop it at once.
    unread->set_size(2000);
    ASSERT_TRUE(downloaders().get_or_create(*unread));
    EXPECT_TRUE(first->stopped.get()) << "its threads would run for the process's life";

    const EntryPtr waited = open_file("waited.bin", 1000);
    const auto old = downloader_of("waited.bin");
    static std::uint8_t room[10];
    {
        std::lock_guard lock(old->requests_mutex);
        // This queued request plays a read that still waits, so the replacement below must leave
        // the old downloader running.
        old->requests.push_back(std::make_shared<ReadRequest>(0, 10, 1, room));
    }
    waited->set_size(2000);
    const auto fresh = downloaders().get_or_create(*waited);
    ASSERT_TRUE(fresh);
    ASSERT_NE(fresh->get(), old.get());
    // The path now belongs to the new downloader, yet the reaper must still know the old one: this
    // pass spares it, and the pass after the queue is emptied stops it.
    reap_downloaders_once();
    EXPECT_FALSE(old->stopped.get()) << "stopped while a read still waited on it";
    {
        std::lock_guard lock(old->requests_mutex);
        old->requests.clear();
    }
    reap_downloaders_once();
    EXPECT_TRUE(old->stopped.get()) << "its threads would run for the process's life";
    EXPECT_FALSE((*fresh)->stopped.get());
}

TEST_F(SessionReads, AReadOfAnIdleDownloaderIsFetchedWithoutWaitingForATimer) {
    // Nothing sleeps its way out on this clock: a thread that waited for a
    // pause before its first assignment would never fetch.
    const EntryPtr file = open_file("first.bin", 3 * kSessionMiB);
    // Never destroyed: a sleep the read started may begin after the test.
    static ManualClock& manual = *new ManualClock;
    // From here to the end of the test the kit's clock moves only when the test advances it; the
    // file was opened before the switch.
    ScopedClock scoped(manual);
    auto reading = boost::asio::co_spawn(main_runtime().executor(), entry_read(*file, fh, 0, 128 * kSessionKiB),
                                         boost::asio::use_future);
    // This wait runs on real time, so a read that is stuck on the manual clock fails the test
    // after 20 seconds instead of hanging it.
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto got = reading.get();
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(testing::text_of(*got), content_.substr(0, 128 * kSessionKiB));
    // The threads end, then nobody sleeps on the clock that goes away.
    if (const auto downloader = downloaders().remove(VPath("/acc/first.bin"))) stop_downloader(*downloader);
    // Time is advanced on every poll, because a thread that wakes from one sleep may go into
    // another before it ends.
    EXPECT_TRUE(eventually([&] {
        manual.advance(std::chrono::seconds(1));
        return manual.sleepers() == 0;
    }));
}

TEST_F(SessionReads, AStoppedDownloaderAnswersWaitingReadsAndFailsLaterOnes) {
    const EntryPtr file = open_file("stopped.bin", 1000);
    const auto downloader = downloader_of("stopped.bin");
    EXPECT_EQ(read(*file, 0, 10), content_.substr(0, 10));
    // The stopped downloader is left in the table, so the next read meets it again and must fail,
    // even if the first read already brought those bytes in.
    stop_downloader(*downloader);
    auto after = run(entry_read(*file, fh, 500, 10));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), CoreError(ErrorKind::InvalidData, "read file /acc/stopped.bin error, file corrupted"));
}

}  // namespace
}  // namespace cloudapi
