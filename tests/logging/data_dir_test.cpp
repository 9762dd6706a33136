/*
 * Checks how the data folder is chosen and how the log folder follows from it. The rule itself is
 * tested as a plain function of two optional strings, without touching the environment. The last
 * test works on the process-wide folder instead, so it puts the first value back before it ends.
 */
#include "kit/data_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cloudapi {

using cloudapi::kit::get_data_dir;
using cloudapi::kit::get_log_dir;
using cloudapi::kit::resolve_data_dir;
using cloudapi::kit::set_data_dir;

namespace {

TEST(DataDir, ResolutionRule) {
    struct Case {
        // An unset variable and an empty one are different inputs: nullopt falls through to the
        // profile folder, while an empty string is taken as the folder itself.
        std::optional<std::string> tavrin_home;
        std::optional<std::string> profile;
        std::filesystem::path expected;
    };
    const std::vector<Case> cases = {
        {"/data/", "/home/user", "/data/"},
        {"/data", "/home/user", "/data"},
        {"relative/dir", std::nullopt, "relative/dir"},
        {"", "/home/user", ""},
        {std::nullopt, "/home/user", "/home/user/Orvanta/Tavrin2"},
        {std::nullopt, "/home/user/", "/home/user/Orvanta/Tavrin2"},
        {std::nullopt, std::nullopt, "./Orvanta/Tavrin2"},
    };
    // Compared as strings because path equality ignores doubled separators, and a result such as
    // "/home/user//Orvanta" would pass unnoticed.
    for (const auto& c : cases)
        EXPECT_EQ(resolve_data_dir(c.tavrin_home, c.profile).string(), c.expected.string())
            << c.tavrin_home.value_or("<unset>") << " / " << c.profile.value_or("<unset>");
}

TEST(DataDir, TrailingSeparatorDoesNotChangeEntryPaths) {
    EXPECT_EQ(resolve_data_dir("/data/", std::nullopt) / "systemsettings.json",
              resolve_data_dir("/data", std::nullopt) / "systemsettings.json");
}

TEST(DataDir, EmptyHomePutsEntriesInTheWorkingFolder) {
    // Appending to an empty path adds no separator, so the entry stays relative instead of landing
    // in the root folder.
    EXPECT_EQ(resolve_data_dir("", std::nullopt) / "machineid.txt",
              std::filesystem::path("machineid.txt"));
}

TEST(DataDir, FollowsTavrinHomeAndSetDataDir) {
    const std::filesystem::path original = get_data_dir();
    // TAVRIN_HOME has to be set before this test runs: getenv returns null for an unset name, and
    // no path can be built from that.
    EXPECT_EQ(original, std::filesystem::path(std::getenv("TAVRIN_HOME")));
    EXPECT_EQ(get_log_dir(), original / "log");

    // The log folder is derived from the current data folder on request, so it moves along with
    // this change.
    set_data_dir("/elsewhere/data");
    EXPECT_EQ(get_data_dir(), std::filesystem::path("/elsewhere/data"));
    EXPECT_EQ(get_log_dir(), std::filesystem::path("/elsewhere/data/log"));
    set_data_dir(original);
    EXPECT_EQ(get_data_dir(), original);
}

}  // namespace
}  // namespace cloudapi
