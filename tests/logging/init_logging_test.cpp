/*
 * Follows process-wide logging through its life in one test: silent before set-up, live after the
 * first init_logging(), unchanged by a second one. The macros get an argument that counts how
 * often it is formatted, which shows whether a disabled event costs any formatting. The order of
 * the steps matters, because set-up cannot be undone and each stage builds on the one before.
 */
#include "kit/logging/logging.hpp"

#include <atomic>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kit/data_dir.hpp"
#include "kit/logging/level_sources.hpp"
#include "logging/log_test_support.hpp"

namespace cloudapi {

using cloudapi::kit::get_data_dir;
using cloudapi::kit::get_log_dir;
using cloudapi::kit::set_data_dir;
using cloudapi::kit::logging::flush_logging;
using cloudapi::kit::logging::init_logging;

namespace {

// Formatting must not run for an event that no sink takes.
struct CountsFormatting {
    // Points at the test's own counter, since the formatter sees the value as const and could not
    // count in it.
    int* count;
};

}  // namespace
}  // namespace cloudapi

// A specialisation of an fmt template cannot be declared inside cloudapi, so that namespace is
// closed around it.
template <>
struct fmt::formatter<cloudapi::CountsFormatting> : fmt::formatter<int> {
    auto format(const cloudapi::CountsFormatting& value, fmt::format_context& ctx) const {
        // Counts before it prints, so the first formatting writes 1. The text searched for at the
        // end of the test relies on this.
        return fmt::formatter<int>::format(++*value.count, ctx);
    }
};

namespace cloudapi {
namespace {

std::size_t count_files(const std::filesystem::path& folder) {
    std::size_t count = 0;
    // A directory_iterator throws on a missing folder; here a missing folder simply holds 0 files.
    if (std::filesystem::exists(folder))
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder))
            ++count;
    return count;
}

// One test, because the process-wide set-up happens once per process.
TEST(InitLogging, EventsBeforeSetUpGoNowhereAndASecondCallChangesNothing) {
    const auto original_dir = get_data_dir();
    const auto first_log_dir = get_log_dir();
    int formatted = 0;

    // Without set-up no sink exists, so even Error is disabled and the macro below must leave its
    // argument alone.
    EXPECT_FALSE(kit::logging::is_enabled(kit::logging::Level::Error, "cloudapi::fs"));
    TV_ERROR("cloudapi::fs", "before set-up {}", CountsFormatting{&formatted});
    EXPECT_EQ(formatted, 0);

    // The main file's level is handed in and read live; the terminal and
    // the backup file keep their defaults (Error, and Info for backup
    // targets only).
    static std::atomic<kit::logging::Level> file_level{kit::logging::Level::Error};
    // Handed over before init_logging(). The callback can do without a capture because file_level
    // is static, which also keeps the level readable after the test has returned.
    kit::logging::set_level_sources({.terminal = {}, .file = [] { return file_level.load(); }, .backup = {}});
    ASSERT_TRUE(init_logging().has_value());
    EXPECT_EQ(count_files(first_log_dir), 2u);  // today's main and backup files

    TV_INFO("cloudapi::fs", "disabled {}", CountsFormatting{&formatted});
    EXPECT_EQ(formatted, 0);
    EXPECT_FALSE(kit::logging::is_enabled(kit::logging::Level::Warn, "cloudapi::fs"));
    EXPECT_TRUE(kit::logging::is_enabled(kit::logging::Level::Info, "cloudapi::backup_manager"));
    // The change has to count for the very next event, with no new set-up.
    file_level = kit::logging::Level::Info;
    TV_INFO("cloudapi::fs", "enabled {}", CountsFormatting{&formatted});
    EXPECT_EQ(formatted, 1);
    file_level = kit::logging::Level::Error;
    // Back to zero, so that the next formatted event prints 1 again.
    formatted = 0;

    const auto other = kit::logging::testing::fresh_folder();
    // If the second init_logging() did open files, they would appear under this folder. It has to
    // report success and leave the sinks in the first one.
    set_data_dir(other);
    ASSERT_TRUE(init_logging().has_value());
    TV_ERROR("cloudapi::fs", "after second set-up {}", CountsFormatting{&formatted});
    EXPECT_EQ(formatted, 1);
    // Must come before the files are read, or the last line might not be in them yet.
    flush_logging();
    set_data_dir(original_dir);

    EXPECT_FALSE(std::filesystem::exists(other / "log"));
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(first_log_dir))
        all += kit::logging::testing::read_text(entry.path());
    // The line begins with the real time, which the test cannot know, so the search starts at the
    // level.
    EXPECT_NE(all.find("ERROR cloudapi::fs: after second set-up 1\n"), std::string::npos);
    EXPECT_EQ(all.find("before set-up"), std::string::npos);
}

}  // namespace
}  // namespace cloudapi
