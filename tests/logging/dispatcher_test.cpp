/*
 * Runs a LogDispatcher over real files in a fresh folder and checks which of its three sinks, the
 * terminal, the main file and the backup file, receives an event and in what form. The fixture
 * passes in callbacks that read its own members, so a test changes a level or moves the clock by
 * assigning a member, even after create(). Events enter through dispatch() and are checked as
 * strings collected in terminal_ or as file text read back after a flush. Files are picked by UTC
 * day, while the stamps inside them follow the configured offset.
 */
#include "kit/logging/dispatcher.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log_test_support.hpp"

namespace cloudapi::kit::logging {
namespace {

using testing::fresh_folder;
using testing::read_text;
using testing::utc;
using namespace std::chrono_literals;

// A dispatcher over a fresh folder whose levels, clock and terminal the test
// controls.
class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fresh_folder();
        now_ = utc(2025, 3, 7, 12, 0, 0);
    }

    // Called by each test rather than by SetUp, so that levels and time can be set before the
    // dispatcher opens its files. The callbacks capture this and load the members at the moment of
    // the call.
    void create(std::chrono::seconds utc_offset = 0s) {
        DispatcherConfig config{
            .terminal_level = [this] { return terminal_level_.load(); },
            .file_level = [this] { return file_level_.load(); },
            .backup_level = [this] { return backup_level_.load(); },
            .terminal_out = [this](std::string_view line) { terminal_.emplace_back(line); },
            .clock = [this] { return now_.load(); },
            .utc_offset = utc_offset,
        };
        auto created = LogDispatcher::create(folder_, std::move(config));
        ASSERT_TRUE(created.has_value()) << created.error().display();
        dispatcher_ = std::move(*created);
    }

    // Flushes first, so that lines still on their way to the file are there when it is read. The
    // date is the UTC day, as in the file's name.
    std::string main_log(const char* date) {
        dispatcher_->flush();
        return read_text(folder_ / (std::string(date) + ".log"));
    }
    std::string backup_log(const char* date) {
        dispatcher_->flush();
        return read_text(folder_ / (std::string("backup.") + date + ".log"));
    }

    std::filesystem::path folder_;
    // Moves only when a test assigns it, which makes the stamps in the expected lines exact.
    std::atomic<std::chrono::system_clock::time_point> now_;
    std::atomic<Level> terminal_level_{Level::Error};
    std::atomic<Level> file_level_{Level::Error};
    // By default the backup file takes Info, while the terminal and the main file take nothing
    // below Error.
    std::atomic<Level> backup_level_{Level::Info};
    std::vector<std::string> terminal_;
    // Declared last and therefore destroyed first, while the levels, the clock and terminal_ that
    // its callbacks use still exist.
    std::unique_ptr<LogDispatcher> dispatcher_;
};

TEST(BackupTarget, OnlyTheBackupModuleAndItsSubmodules) {
    struct Case {
        std::string target;
        bool backup;
    };
    // The module name has to match from the start and as a whole segment. A shortened last segment
    // or an extra one in front makes it an ordinary target.
    const std::vector<Case> cases = {
        {"cloudapi::backup_manager", true},
        {"cloudapi::backup_manager::worker", true},
        {"cloudapi::backup", false},
        {"cloudapi::backup_manage", false},
        {"cloudapi::fs", false},
        {"tavrin::cloudapi::backup_manager", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_backup_target(c.target), c.backup) << c.target;
}

TEST_F(DispatcherTest, BackupEventsGoOnlyWhereTheirLevelsLetThem) {
    backup_level_ = Level::Trace;
    file_level_ = Level::Warn;
    create();

    // The terminal (Error) and the main file (Warn) both refuse Info, so the answer is true here
    // solely because of the backup file. The fs target has no such sink and is disabled at the
    // same level.
    EXPECT_TRUE(dispatcher_->is_enabled(Level::Info, "cloudapi::backup_manager"));
    EXPECT_FALSE(dispatcher_->is_enabled(Level::Info, "cloudapi::fs"));
    dispatcher_->dispatch(Level::Info, "cloudapi::backup_manager", "backup started");
    dispatcher_->dispatch(Level::Info, "cloudapi::fs", "fs info");
    // Despite its name this is no backup target. Its Error passes the other two levels, so it must
    // appear in the main file and on the terminal but not in the backup file.
    dispatcher_->dispatch(Level::Error, "cloudapi::backup", "short target");

    EXPECT_EQ(backup_log("2025-03-07"),
              "2025-03-07 12:00:00.000  INFO cloudapi::backup_manager: backup started\n");
    EXPECT_EQ(main_log("2025-03-07"), "2025-03-07 12:00:00.000 ERROR cloudapi::backup: short target\n");
    EXPECT_TRUE(terminal_.size() == 1 && terminal_[0].find("short target") != std::string::npos);
}

TEST_F(DispatcherTest, LevelChangesActOnTheNextEvent) {
    create();
    EXPECT_FALSE(dispatcher_->is_enabled(Level::Debug, "cloudapi::fs"));
    dispatcher_->dispatch(Level::Debug, "cloudapi::fs", "hidden");
    // Assigned after creation: the dispatcher has to ask for the level again with each event, so
    // no new dispatcher is needed. The event refused before the change is not written afterwards.
    file_level_ = Level::Debug;
    EXPECT_TRUE(dispatcher_->is_enabled(Level::Debug, "cloudapi::fs"));
    dispatcher_->dispatch(Level::Debug, "cloudapi::fs", "shown");
    dispatcher_->dispatch(Level::Trace, "cloudapi::fs", "too fine");
    EXPECT_EQ(main_log("2025-03-07"), "2025-03-07 12:00:00.000 DEBUG cloudapi::fs: shown\n");
    EXPECT_TRUE(terminal_.empty());
}

// An event inside a span carries the span's name in every sink that takes
// events of the span's level, and only there.
TEST_F(DispatcherTest, SpansPrefixTheLinesOfSinksThatTakeTheirLevel) {
    terminal_level_ = Level::Error;
    file_level_ = Level::Debug;
    backup_level_ = Level::Info;
    create();
    // A span has its own level, apart from that of the events inside it, and a sink weighs the two
    // separately. With no fields only the name is printed; with fields they follow the name in
    // braces.
    const Span request{Level::Debug, "http-request", {}};
    const Span with_fields{Level::Info, "backup", "id=7 dir=/a b"};
    dispatcher_->dispatch(Level::Debug, "cloudapi::web_server", "started GET /", &request);
    // The Error event passes the terminal's level but its Debug span does not, so the terminal
    // shows the line without "http-request". The main file takes Debug and shows both.
    dispatcher_->dispatch(Level::Error, "cloudapi::web_server", "failed", &request);
    dispatcher_->dispatch(Level::Info, "cloudapi::backup_manager", "walk", &with_fields);

    EXPECT_EQ(main_log("2025-03-07"),
              "2025-03-07 12:00:00.000 DEBUG http-request: cloudapi::web_server: started GET /\n"
              "2025-03-07 12:00:00.000 ERROR http-request: cloudapi::web_server: failed\n"
              "2025-03-07 12:00:00.000  INFO backup{id=7 dir=/a b}: cloudapi::backup_manager: walk\n");
    // The two request events have an ordinary target, so they are missing here even though one of
    // them is an Error.
    EXPECT_EQ(backup_log("2025-03-07"),
              "2025-03-07 12:00:00.000  INFO backup{id=7 dir=/a b}: cloudapi::backup_manager: walk\n");
    // The terminal leaves out DEBUG events, so the DEBUG span as well.
    ASSERT_EQ(terminal_.size(), 1u);
    EXPECT_NE(terminal_[0].find("failed"), std::string::npos);
    EXPECT_EQ(terminal_[0].find("http-request"), std::string::npos) << terminal_[0];
}

TEST_F(DispatcherTest, TerminalIsColouredAndFilesAreNotEvenWithNoColor) {
    ::setenv("NO_COLOR", "1", 1);
    // Set to Info so that the one event below reaches all three sinks and their output can be
    // compared.
    terminal_level_ = Level::Info;
    file_level_ = Level::Info;
    create();
    dispatcher_->dispatch(Level::Info, "cloudapi::backup_manager", "hello");
    ::unsetenv("NO_COLOR");

    ASSERT_EQ(terminal_.size(), 1u);
    EXPECT_NE(terminal_[0].find("\x1b["), std::string::npos);
    EXPECT_EQ(main_log("2025-03-07").find('\x1b'), std::string::npos);
    EXPECT_EQ(backup_log("2025-03-07").find('\x1b'), std::string::npos);
}

// West of Greenwich both lines carry the same local date, yet they fall on
// two UTC days and so land in two files.
TEST_F(DispatcherTest, MidnightUtcBeginsNewFilesWhateverTheLocalTime) {
    file_level_ = Level::Info;
    // At five hours behind UTC, 23:59:59.999 becomes 18:59:59.999 and the next millisecond,
    // midnight UTC, becomes 19:00:00.000, both on 7 March.
    now_ = utc(2025, 3, 7, 23, 59, 59, 999);
    create(-5h);
    dispatcher_->dispatch(Level::Info, "cloudapi::backup_manager", "before");
    now_ = utc(2025, 3, 8, 0, 0, 0, 0);
    dispatcher_->dispatch(Level::Info, "cloudapi::backup_manager", "after");

    EXPECT_EQ(main_log("2025-03-07"),
              "2025-03-07 18:59:59.999  INFO cloudapi::backup_manager: before\n");
    // The file is named for 8 March although the line in it is stamped 7 March: the name follows
    // UTC, the stamp the offset.
    EXPECT_EQ(main_log("2025-03-08"),
              "2025-03-07 19:00:00.000  INFO cloudapi::backup_manager: after\n");
    EXPECT_EQ(backup_log("2025-03-07"),
              "2025-03-07 18:59:59.999  INFO cloudapi::backup_manager: before\n");
    EXPECT_EQ(backup_log("2025-03-08"),
              "2025-03-07 19:00:00.000  INFO cloudapi::backup_manager: after\n");
}

TEST_F(DispatcherTest, CreationFailsWhenTheLogFolderCannotBeMade) {
    // A regular file now stands where a parent folder is needed, so creating the folder fails
    // whatever rights the user has. A folder with its permissions removed would not stop root.
    std::ofstream(folder_ / "file") << "x";
    folder_ = folder_ / "file" / "log";
    // Written out here because the fixture's create() treats a failure as a failed test.
    DispatcherConfig config{
        .terminal_level = [] { return Level::Error; },
        .file_level = [] { return Level::Error; },
        .backup_level = [] { return Level::Error; },
        .terminal_out = [](std::string_view) {},
        .clock = [] { return std::chrono::system_clock::now(); },
        .utc_offset = 0s,
    };
    auto created = LogDispatcher::create(folder_, std::move(config));
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace cloudapi::kit::logging
