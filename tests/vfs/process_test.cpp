/*
 * Checks the helpers by which callers, cache ages and file names are judged, mostly by feeding
 * small inputs to one function and comparing the answer. The identity tests take the test process
 * as the known example and compare with /proc/self/exe, so they need a system that has /proc.
 * Where there are many cases they stand in a table, and a new rule is best added as a row there.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vfs/fs/expiring_cache.hpp"
#include "vfs/fs/file_handles.hpp"
#include "vfs/fs/move_entries.hpp"
#include "vfs/fs/process_info.hpp"
#include "vfs/fs/process_log.hpp"
#include "kit/globalvars.hpp"
#include "platform/process_identity.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi {

using cloudapi::kit::FileTime;
using cloudapi::kit::current_process_id;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::entry::debug_text;
using cloudapi::vfs::fs::ExpiringCache;
using cloudapi::vfs::fs::ProcessInfo;
using cloudapi::vfs::fs::debug_text;
using cloudapi::vfs::fs::display_text;
using cloudapi::vfs::fs::free_name;
using cloudapi::vfs::fs::get_process_name;
using cloudapi::vfs::fs::is_expired_at;
using cloudapi::vfs::fs::matching_black_list_item;
using cloudapi::vfs::fs::new_process_info;
using cloudapi::vfs::fs::paths_by_file_name;

namespace {

TEST(ProcessInfoForms, DisplayAndDebugFormsWithAndWithoutALabel) {
    const ProcessInfo upload = new_process_info("upload");
    EXPECT_EQ(upload.pid, current_process_id());
    EXPECT_EQ(display_text(upload), std::to_string(upload.pid) + "(upload)");
    EXPECT_EQ(debug_text(upload), "ProcessInfo { pid: " + std::to_string(upload.pid) +
                                      ", extra_info: Some(\"upload\") }");
    // Built directly, without a label: the display form then drops the parentheses and the debug
    // form writes None.
    const ProcessInfo drive{42, std::nullopt};
    EXPECT_EQ(display_text(drive), "42");
    EXPECT_EQ(debug_text(drive), "ProcessInfo { pid: 42, extra_info: None }");
}

TEST(BlackList, ItemsMatchWholeTrailingComponentsOfTheExecutablePath) {
    struct Case {
        std::string exe;
        std::vector<std::string> list;
        bool refused;
    };
    // An item is compared component by component from the end of the path. So "bin/evil" matches
    // /usr/bin/evil but not /usr/sbin/evil, where "sbin" is a different component, and "bin" alone
    // fails because the last component is "evil". Case matters, a backslash separates like a
    // slash, and an empty list refuses nothing.
    const std::vector<Case> cases{
        {"/usr/bin/evil", {"evil"}, true},
        {"/opt/other/evil", {"evil"}, true},
        {"/usr/bin/notevil", {"evil"}, false},
        {"/usr/bin/evil", {"bin/evil"}, true},
        {"/usr/sbin/evil", {"bin/evil"}, false},
        {"/usr/bin/evil", {"/usr/bin/evil"}, true},
        {"/usr/bin/evil", {"bin"}, false},
        {"/usr/bin/evil", {"Evil"}, false},
        {"/usr/bin/evil", {"C:\\x\\bin\\evil"}, false},
        {"/usr/bin/evil", {"bin\\evil"}, true},
        {"/usr/bin/evil", {""}, true},
        {"", {""}, true},
        {"", {"evil"}, false},
        {"/usr/bin/evil", {}, false},
    };
    for (const auto& c : cases) {
        // Calling front() on an empty vector is undefined, so the empty list gets a text of its
        // own.
        EXPECT_EQ(matching_black_list_item(c.exe, c.list).has_value(), c.refused)
            << c.exe << " against " << (c.list.empty() ? "(empty)" : c.list.front());
    }
}

TEST(ProcessIdentity, ReadsTheOwnExecutableGroupAndStartTime) {
    const auto self = static_cast<std::uint32_t>(getpid());
    EXPECT_EQ(platform::process_executable_path(self),
              std::filesystem::read_symlink("/proc/self/exe").string());
    // getpid() gives the id of the thread group, so looking up the group of that id must lead back
    // to the same number.
    EXPECT_EQ(platform::thread_group_id(self), self);
    EXPECT_TRUE(platform::process_start_time(self).has_value());
    // No process has an id this large.
    EXPECT_FALSE(platform::process_executable_path(4'000'000'000u));
    // The number fits in 32 unsigned bits but lies above 2,147,483,647, the largest signed 32-bit
    // value.
    EXPECT_FALSE(platform::process_start_time(4'000'000'000u));
}

TEST(ProcessNames, TheOwnProcessIsNamedAndAMissingOneIsEmpty) {
    auto fs = get_file_system();
    // The name is the full path of the executable; the label plays no part in it. A process that
    // cannot be found gives an empty string, not an error.
    EXPECT_EQ(get_process_name(*fs, new_process_info("GRPC Client")),
              std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(get_process_name(*fs, ProcessInfo{4'000'000'000u, std::nullopt}), "");
}

TEST(ExpiringCacheRule, OlderThanTheLifetimeInWholeSecondsIsExpired) {
    // Ten million file time units make one second.
    constexpr FileTime kSecond = 10'000'000;
    const FileTime inserted = 1000 * kSecond;
    // An age of 120.9 seconds counts as 120 whole seconds, which is not more than the lifetime of
    // 120; at 121 the entry is expired. An insertion time one second in the future, as after a
    // clock set back, is not expired either.
    EXPECT_FALSE(is_expired_at(inserted, inserted + 120 * kSecond + 9 * kSecond / 10, 120));
    EXPECT_TRUE(is_expired_at(inserted, inserted + 121 * kSecond, 120));
    EXPECT_FALSE(is_expired_at(inserted, inserted - kSecond, 120));
    ExpiringCache<int> cache;
    EXPECT_FALSE(cache.get("/a"));
    cache.insert("/a", std::make_shared<const int>(7));
    auto hit = cache.get("/a");
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit->value, 7);
    EXPECT_FALSE(hit->expired);
}

TEST(PathsByFileName, ALaterPathWithTheSameNameWinsAndNamelessPathsAreSkipped) {
    // Five paths give two names: a.txt occurs twice and keeps the later path, while "/" and
    // "/z/.." have no file name to be stored under.
    const auto names = paths_by_file_name({"/x/a.txt", "/y/a.txt", "/", "/z/..", "/z/b"});
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(names.at("a.txt"), "/y/a.txt");
    EXPECT_EQ(names.at("b"), "/z/b");
}

TEST(FreeNames, TheNumberGoesBeforeTheLastExtension) {
    struct Case {
        std::string name;
        std::string free;
    };
    // The last dot decides, so archive.tar.gz is split before "gz". A leading dot starts no
    // extension, and a trailing dot with nothing after it is dropped.
    const std::vector<Case> cases{{"notes", "notes(1)"},
                                  {"archive.tar.gz", "archive.tar(1).gz"},
                                  {".profile", ".profile(1)"},
                                  {"memo.", "memo(1)"}};
    for (const auto& c : cases) {
        EXPECT_EQ(free_name(c.name, [](const std::string&) { return false; }), c.free);
    }
    // The callback says whether a candidate is taken. It refuses r(1).txt, so counting goes on to
    // 2; r.txt itself is not returned, though the callback would call it free.
    EXPECT_EQ(free_name("r.txt", [](const std::string& n) { return n == "r(1).txt"; }), "r(2).txt");
}

}  // namespace
}  // namespace cloudapi
