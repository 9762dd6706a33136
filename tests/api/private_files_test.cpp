// Folders and files the service makes for itself are its user's alone,
// whatever the umask it was started with: the data folder (narrowed when an
// earlier start left it open), its logs, stores and the temporary copy of a
// PUT that waits for its upload, and a temporary folder outside the data
// folder; a second Unix user reads none of them. A folder the user made
// for the directory cache keeps its mode and is warned about.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api_service.hpp"
#include "support/normal_user.hpp"
#include "support/served_account.hpp"
#include "support/shell_command.hpp"
#include "support/text_files.hpp"
#include "support/webdav_servers.hpp"

namespace api_test {
namespace {

using cloudapi::testing::shell_quoted;
using cloudapi::testing::shell_with_timeout;

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The regular files below `folder` (links not followed), but those of
// `skipped`.
std::vector<fs::path> files_below(const fs::path& folder, const fs::path& skipped) {
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path() == skipped) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && !it->is_symlink()) files.push_back(it->path());
    }
    return files;
}

// Whether a log file of the data folder holds `line`; the log writer
// has its own thread, so it is waited for (bounded).
bool logged(const fs::path& data, const std::string& line) {
    for (int i = 0; i < 600; ++i) {
        for (const auto& file : files_below(data / "log", {})) {
            if (cloudapi::testing::read_file(file).find(line) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

class PrivateFiles : public ::testing::TestWithParam<mode_t> {};

std::string umask_name(const ::testing::TestParamInfo<mode_t>& info) {
    return info.param == 0 ? "Umask000" : "Umask022";
}

TEST_P(PrivateFiles, WhatTheServiceMakesOnlyItsUserReads) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    const auto user = cloudapi::testing::normal_user();
    if (!user) GTEST_SKIP() << "needs root to make a second user";
    cloudapi::testing::WebDavTestServer server(cloudapi::testing::WebDavTestServer::Kind::Apache);
    RunningService service(std::string("private-files-") + umask_name({GetParam(), 0}));
    const fs::path data = service.home();
    const fs::path local_root = service.beside("local-share");
    const fs::path temp = service.beside("temp") / "files";
    const fs::path cache = service.beside("cache");
    fs::remove_all(temp.parent_path());
    fs::remove_all(cache);
    fs::create_directories(local_root);
    fs::create_directories(cache);
    ASSERT_EQ(::chmod(cache.c_str(), 0755), 0);
    // As an earlier version left it.
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    cloudapi::testing::save_webdav_and_local_accounts(data, server, local_root);
    cloudapi::testing::write_system_settings(
        data, "\"upload_delay_secs\": 600, \"file_log_level\": \"Info\", \"dir_cache_persistence\": true, \"temp_file_location\": \"" +
                  temp.string() + "\", \"dir_cache_persistence_location\": \"" + cache.string() + "\"");
    std::set<fs::path> before;
    for (const auto& file : files_below(data, {})) before.insert(file);

    const mode_t kept = ::umask(GetParam());
    service.start();
    ::umask(kept);
    const std::string token = cloudapi::testing::read_file(data / "device_token.txt");
    const fs::path body = service.beside("body.bin");
    cloudapi::testing::write_file(body, std::string(100000, 'x'));
    const auto put = shell_with_timeout("curl -s -o /dev/null -w '%{http_code}' -u " +
                                        shell_quoted("user:" + token) + " -T " + shell_quoted(body) +
                                        " http://127.0.0.1:" + std::to_string(service.port()) + "/dav/dav/put.bin");
    EXPECT_EQ(put.second, "201") << service.run()->output();

    EXPECT_TRUE(logged(data, "the data folder " + data.string() + " was open to other users (mode 0755); narrowed to 0700"));
    EXPECT_TRUE(logged(data, "dir_cache_db_location " + cache.string() + " may be read by other users (mode 0755)"));
    EXPECT_EQ(mode_of(cache), 0755u) << "a folder the user made keeps its mode";
    for (const fs::path& folder : {data, data / "log", temp.parent_path(), temp}) {
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }
    std::vector<fs::path> made;
    for (const auto& file : files_below(data, local_root)) {
        if (!before.contains(file)) made.push_back(file);
    }
    for (const fs::path& folder : {temp, cache}) {
        for (const auto& file : files_below(folder, {})) made.push_back(file);
    }
    const auto has = [&](const fs::path& file) { return std::find(made.begin(), made.end(), file) != made.end(); };
    EXPECT_TRUE(has(data / "tavrin.db") && has(cache / "dir_cache.sqlite")) << "made: " << made.size();
    EXPECT_FALSE(files_below(temp, {}).empty()) << "the PUT's copy waits in " << temp;
    for (const fs::path& file : made) {
        EXPECT_EQ(mode_of(file) & 077, 0u) << file << " has mode " << std::oct << mode_of(file);
        const auto read = shell_with_timeout("runuser -u " + user->name + " -- cat " + shell_quoted(file) +
                                             " >/dev/null 2>&1; echo $?");
        EXPECT_NE(read.second, "0\n") << user->name << " read " << file;
    }
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

INSTANTIATE_TEST_SUITE_P(Umasks, PrivateFiles, ::testing::Values(mode_t{022}, mode_t{0}), umask_name);

}  // namespace
}  // namespace api_test
