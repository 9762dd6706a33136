/*
 * Tests the log files from the bottom up: the naming rule, then DailyLogFile, which appends, rolls
 * at midnight UTC and prunes, then FileSink, which takes lines from many threads and leaves the
 * writing to a thread of its own. Real files are used throughout, and time is passed in with each
 * line, so a day change needs no waiting. A flush has to come before the content is read while a
 * file or sink is still open. Pruning goes by creation time, which is why some tests create their
 * files slowly and in order.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kit/logging/daily_file.hpp"
#include "kit/logging/file_sink.hpp"
#include "logging/log_test_support.hpp"
#include "kit/logging/retention.hpp"

namespace cloudapi::kit::logging {
namespace {

using testing::file_names;
using testing::fresh_folder;
using testing::read_text;
using testing::utc;

void touch(const std::filesystem::path& path) {
    // The temporary stream is closed at the end of the statement, so the file is complete when the
    // function returns.
    std::ofstream(path) << "x\n";
}

// Creates the files one after another, far enough apart that each has its
// own creation time.
void create_in_order(const std::filesystem::path& folder, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        touch(folder / name);
        // File times can advance in steps of a kernel timer tick, up to 10 ms, so a shorter pause
        // might give two files the same time and leave their order open.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
}

TEST(LogFileNames, AreNamedByTheUtcDate) {
    const auto day = std::chrono::floor<std::chrono::days>(utc(2025, 3, 7, 12, 0, 0));
    EXPECT_EQ(log_file_name("", day), "2025-03-07.log");
    EXPECT_EQ(log_file_name("backup", day), "backup.2025-03-07.log");
}

TEST(LogFileNames, WhichFilesCountForASink) {
    struct Case {
        std::string prefix;
        std::string name;
        bool counts;
    };
    // The empty prefix of the main log also matches the backup files, and "catalog" counts
    // although no dot stands before its "log". With the prefix "backup" the start of the name has
    // to match as well.
    const std::vector<Case> cases = {
        {"", "2025-03-07.log", true},
        {"", "backup.2025-03-07.log", true},
        {"", "catalog", true},
        {"", "notes.txt", false},
        {"", "2025-03-07.log.gz", false},
        {"backup", "backup.2025-03-07.log", true},
        {"backup", "2025-03-07.log", false},
        {"backup", "backupnotes.txt", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(counts_as_log_file(c.prefix, c.name), c.counts) << c.prefix << " " << c.name;
}

TEST(DailyLogFile, AppendsToTheFileOfTheDay) {
    auto folder = fresh_folder();
    // Stands for an earlier run on the same day, whose lines a restart must keep.
    std::ofstream(folder / "2025-03-07.log") << "earlier run\n";

    auto file = DailyLogFile::open(folder, "", utc(2025, 3, 7, 10, 0, 0));
    ASSERT_TRUE(file.has_value()) << file.error().display();
    file->write(utc(2025, 3, 7, 10, 0, 1), "next run\n");
    file->flush();
    EXPECT_EQ(read_text(folder / "2025-03-07.log"), "earlier run\nnext run\n");
}

TEST(DailyLogFile, RollsAtMidnightUtc) {
    auto folder = fresh_folder();
    auto file = DailyLogFile::open(folder, "backup", utc(2025, 3, 7, 23, 0, 0));
    ASSERT_TRUE(file.has_value());
    file->write(utc(2025, 3, 7, 23, 59, 59, 999), "before\n");
    file->write(utc(2025, 3, 8, 0, 0, 0, 0), "after\n");
    // A line stamped a moment before the roll (another emitter's) stays put.
    file->write(utc(2025, 3, 7, 23, 59, 59, 998), "late\n");
    file->flush();
    EXPECT_EQ(read_text(folder / "backup.2025-03-07.log"), "before\n");
    // The late line goes to the file that is open now, although its own stamp belongs to 7 March:
    // a roll goes forward only.
    EXPECT_EQ(read_text(folder / "backup.2025-03-08.log"), "after\nlate\n");
    EXPECT_EQ(file->current_path(), folder / "backup.2025-03-08.log");
}

// The logs are the service's user's alone: the folder and each day's file,
// also the one a roll makes while the service runs, whatever the umask.
TEST(DailyLogFile, EveryDaysFileAndItsFolderAreOwnerOnlyUnderAnyUmask) {
    // With umask 0 nothing is taken away from the requested mode, so files asked for with 0666
    // would be open to everyone; with 022 they would still be readable by others. Both have to end
    // at 0600.
    for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
        const auto folder = fresh_folder() / "log";
        // The umask belongs to the whole process. It stays changed until after the write below,
        // because that write makes the second day's file.
        const mode_t kept = ::umask(mask);
        auto file = DailyLogFile::open(folder, "", utc(2025, 3, 7, 23, 0, 0));
        ASSERT_TRUE(file.has_value());
        file->write(utc(2025, 3, 8, 0, 0, 0, 0), "next day\n");
        file->flush();
        ::umask(kept);
        for (const auto& [path, mode] : {std::pair{folder, 0700u}, std::pair{folder / "2025-03-07.log", 0600u},
                                         std::pair{folder / "2025-03-08.log", 0600u}}) {
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
            // st_mode also holds the type of the entry, so only the permission bits are compared.
            EXPECT_EQ(st.st_mode & 0777, mode) << path << " under umask " << std::oct << mask;
        }
    }
}

TEST(DailyLogFile, OpenCreatesMissingFoldersAndPrunesNothing) {
    auto folder = fresh_folder() / "a" / "log";
    std::filesystem::create_directories(folder);
    std::vector<std::string> old;
    for (int day = 1; day <= 12; ++day)
        old.push_back(log_file_name("", std::chrono::sys_days{std::chrono::year{2025} /
                                                              std::chrono::January / day}));
    for (const auto& name : old)
        touch(folder / name);

    auto file = DailyLogFile::open(folder, "", utc(2025, 2, 1, 0, 0, 0));
    ASSERT_TRUE(file.has_value());
    // Twelve old files and the new one for 1 February. That is more than ten, but pruning waits
    // for the roll to a new day.
    EXPECT_EQ(file_names(folder).size(), 13u);
}

TEST(DailyLogFile, OpenFailsWhenTheFolderCannotBeCreated) {
    auto base = fresh_folder();
    // With a plain file in the place of the parent folder, creation fails for any user.
    touch(base / "not-a-folder");
    auto file = DailyLogFile::open(base / "not-a-folder" / "log", "", utc(2025, 3, 7, 0, 0, 0));
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().kind(), ErrorKind::Io);
}

// On the first line of a new day the sink deletes its oldest files so that,
// with the new file, it keeps ten.
TEST(DailyLogFile, BeginningADayPrunesTheOldestFiles) {
    struct Case {
        std::string prefix;
        std::vector<std::string> created_in_order;
        std::set<std::string> deleted;
    };
    // One place of the ten is for the new file, so nine old ones may stay: twelve lose three,
    // eleven lose two. The order is that of creation, not of names. By name the first case would
    // lose 2025-01-01.log to 2025-01-03.log and no backup file.
    const std::vector<Case> cases = {
        // 7 main + 5 backup files: the main log counts all twelve.
        {"",
         {"backup.2025-01-01.log", "2025-01-01.log", "backup.2025-01-02.log", "2025-01-02.log",
          "2025-01-03.log", "backup.2025-01-03.log", "2025-01-04.log", "backup.2025-01-04.log",
          "2025-01-05.log", "backup.2025-01-05.log", "2025-01-06.log", "2025-01-07.log"},
         {"backup.2025-01-01.log", "2025-01-01.log", "backup.2025-01-02.log"}},
        // The backup log counts only its own files (11 of them here).
        {"backup",
         {"2025-01-01.log", "backup.2024-12-28.log", "backup.2024-12-29.log",
          "backup.2024-12-30.log", "backup.2024-12-31.log", "backup.2025-01-01.log",
          "backup.2025-01-02.log", "backup.2025-01-03.log", "backup.2025-01-04.log",
          "backup.2025-01-05.log", "backup.2025-01-06.log", "backup.2025-01-07.log",
          "notes.txt"},
         {"backup.2024-12-28.log", "backup.2024-12-29.log"}},
        // Nine files and the new one make ten: nothing goes.
        {"",
         {"2025-01-01.log", "2025-01-02.log", "2025-01-03.log", "2025-01-04.log",
          "2025-01-05.log", "2025-01-06.log", "2025-01-07.log", "backup.2025-01-06.log",
          "backup.2025-01-07.log"},
         {}},
    };
    for (const auto& c : cases) {
        auto folder = fresh_folder() / ("prefix-" + c.prefix);
        std::filesystem::create_directories(folder);
        // In the second case the first file made is a main log. It is the oldest of all but does
        // not count for the backup prefix, so it has to survive.
        create_in_order(folder, c.created_in_order);

        // Each list already has this sink's file for 7 January, so opening adds no file. The write
        // on the 8th then causes the one roll that is tested.
        auto file = DailyLogFile::open(folder, c.prefix, utc(2025, 1, 7, 12, 0, 0));
        ASSERT_TRUE(file.has_value());
        const std::string new_name = log_file_name(
            c.prefix, std::chrono::sys_days{std::chrono::year{2025} / std::chrono::January / 8});
        file->write(utc(2025, 1, 8, 0, 0, 0), "new day\n");
        file->flush();

        // What should be left is everything created, without the deleted names, plus the new day's
        // file. Comparing whole sets also catches a file removed by mistake.
        std::set<std::string> expected(c.created_in_order.begin(), c.created_in_order.end());
        for (const auto& name : c.deleted)
            expected.erase(name);
        expected.insert(new_name);
        EXPECT_EQ(file_names(folder), expected) << "prefix \"" << c.prefix << '"';
    }
}

TEST(FileSink, WritesEveryLineFromManyThreadsBeforeFlushReturns) {
    auto folder = fresh_folder();
    const auto now = utc(2025, 3, 7, 8, 0, 0);
    auto sink = FileSink::open(folder, "", now);
    ASSERT_TRUE(sink.has_value());

    constexpr int kThreads = 4;
    constexpr int kLinesEach = 2000;
    std::vector<std::thread> emitters;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run.
        emitters.emplace_back([&, t] {
            for (int i = 0; i < kLinesEach; ++i)
                EXPECT_TRUE((*sink)->submit(now, fmt::format("thread {} line {}\n", t, i)));
        });
    }
    for (auto& emitter : emitters)
        emitter.join();
    (*sink)->flush();

    // Read while the sink still exists, so it is the flush, and not the closing of the file, that
    // has to bring all lines to disk.
    const std::string text = read_text(folder / "2025-03-07.log");
    // 4 threads with 2000 lines each make 8000 newlines. Together with the true result of each
    // submit, this means nothing was dropped or written twice.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads * kLinesEach);
    EXPECT_NE(text.find("thread 3 line 1999\n"), std::string::npos);
}

// The day's file is a pipe nobody reads yet, so the writer thread stalls
// once the pipe is full; the emitter must still never wait.
TEST(FileSink, DropsLinesInsteadOfWaitingWhenTheQueueIsFull) {
    auto folder = fresh_folder();
    const auto path = folder / "2025-03-07.log";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The reading end has to be open first, because opening a pipe for writing waits for a reader.
    // O_NONBLOCK in turn lets this open return although there is no writer yet.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    const auto now = utc(2025, 3, 7, 8, 0, 0);
    // The last argument makes the queue tiny, so it fills soon after the pipe does.
    auto sink = FileSink::open(folder, "", now, 4);
    ASSERT_TRUE(sink.has_value());

    // Each line is 4096 bytes with its newline. A Linux pipe holds 64 KiB by default, which is 16
    // such lines.
    const std::string line = std::string(4095, 'x').append("\n");
    std::size_t accepted = 0;
    bool dropped = false;
    // 4 MB is far beyond what the pipe and the queue can hold together.
    for (int i = 0; i < 1000; ++i) {
        // A true result is a promise that the line will be written, so the accepted lines are
        // counted and checked against what arrives.
        if ((*sink)->submit(now, line))
            ++accepted;
        else
            dropped = true;
    }
    EXPECT_TRUE(dropped);

    std::size_t received = 0;
    // Has to run beside the flush below: the flush waits for the writer, and the writer waits for
    // someone to empty the pipe. Clearing O_NONBLOCK first makes read wait for data instead of
    // failing when the pipe is empty for a moment.
    std::thread drain([&] {
        ::fcntl(reader, F_SETFL, 0);
        char buffer[65536];
        // Ends by count, not at end of file, because the sink keeps its end of the pipe open and
        // read would wait forever for more.
        while (received < accepted * line.size()) {
            auto n = ::read(reader, buffer, sizeof buffer);
            if (n <= 0)
                break;
            received += static_cast<std::size_t>(n);
        }
    });
    (*sink)->flush();
    drain.join();
    ::close(reader);
    // Looked at only after the join, since received is a plain variable that the other thread
    // writes.
    EXPECT_EQ(received, accepted * line.size());
}

TEST(FileSink, DestructionWritesWhatIsQueued) {
    auto folder = fresh_folder();
    const auto now = utc(2025, 3, 7, 8, 0, 0);
    {
        // Lives only in this block, and nobody calls flush, so the destructor alone has to write
        // the queued lines and finish before the file is read.
        auto sink = FileSink::open(folder, "backup", now);
        ASSERT_TRUE(sink.has_value());
        for (int i = 0; i < 500; ++i)
            (*sink)->submit(now, "line\n");
    }
    const std::string text = read_text(folder / "backup.2025-03-07.log");
    // The results of submit are not looked at above; the full count of 500 shows that none was
    // dropped or lost.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 500);
}

}  // namespace
}  // namespace cloudapi::kit::logging
