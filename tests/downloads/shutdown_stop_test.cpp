// The shutdown's stop of the downloads: a read waiting for its bytes fails at
// once, every download thread ends, and no read starts a download afterwards.
// The stop is for the rest of the process, so the case runs in a process of
// its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "transfers/download/reaper.hpp"
#include "transfers/download/downloader_table.hpp"
#include "downloads_support.hpp"
#include "vfs/entry/read.hpp"

namespace cloudapi {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::VPath;
using cloudapi::kit::main_runtime;
using cloudapi::transfers::download::downloaders;
using cloudapi::transfers::download::live_download_threads;
using cloudapi::transfers::download::stop_downloader_tasks;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::get_subfiles;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::entry_read;
using cloudapi::vfs::entry::open_entry_for_read;

namespace {

using testing::eventually;
using testing::run;

constexpr std::uint64_t kFileBytes = 8u << 20;

class DownloadsStop : public testing::EntryTest {
protected:
    // What went wrong, or nothing.
    std::string stop_while_reading() {
        fake->add_file(fake->root_id(), "slow.bin", std::string(kFileBytes, 's'));
        if (!run(get_subfiles(*get_file_system(), std::nullopt, "/acc", true, false, false))) {
            return "no listing";
        }
        const EntryPtr file = find("/acc/slow.bin");
        // The server holds its replies back far longer than the test runs.
        server.on("GET", "/dl/{id}", [](const testing::FakeRequest&) {
            testing::FakeResponse reply = testing::FakeResponse::text(200, std::string(kFileBytes, 's'));
            reply.ranges = true;
            reply.delay = std::chrono::seconds(60);
            return reply;
        });
        if (!file || !run(open_entry_for_read(*file, fh, 0))) return "no open";
        auto waiting = boost::asio::co_spawn(main_runtime().executor(), entry_read(*file, fh, 0, 1 << 20),
                                             boost::asio::use_future);
        const auto downloader = downloaders().find(VPath("/acc/slow.bin"));
        if (!downloader) return "no downloader";
        const bool queued = eventually([&] {
            std::lock_guard lock(downloader->requests_mutex);
            return !downloader->requests.empty() && live_download_threads() > 0;
        });
        if (!queued) return "the read never waited for a download";

        run(stop_downloader_tasks(std::chrono::seconds(5)));
        if (live_download_threads() != 0) {
            return std::to_string(live_download_threads()) + " download threads still run";
        }
        // A timed-out wait would fail with InvalidData "read data timeout".
        const auto failed = waiting.get();
        if (failed) return "the waiting read succeeded";
        if (failed.error().kind() != ErrorKind::Interrupted) {
            return "the waiting read failed with " + failed.error().display();
        }
        const auto later = run(entry_read(*file, fh, 4 << 20, 4096));
        if (later || later.error().kind() != ErrorKind::Interrupted) return "a later read was not refused";
        if (live_download_threads() != 0) return "a later read started a download thread";
        return {};
    }

    const std::uint64_t fh = 11;
};

TEST_F(DownloadsStop, WaitingReadsFailAndEveryThreadEnds) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string problem = stop_while_reading();
            std::fputs(problem.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(problem.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace cloudapi
