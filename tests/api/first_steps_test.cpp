// The README's "First steps" followed by a new user: its commands, read out
// of the README, run in a fresh working folder against the real executable
// started as `make run` starts it (the supervisor, data folder ./data), with
// a local folder and a real apache2 WebDAV server as the accounts, a FUSE
// mount where one can be made, the /dav share read with the device token,
// a file fetched from /static, an encrypted folder, a backup and HTTPS;
// once as root and once as a normal user, who runs the service and every
// command, owns the working folder and mounts without allow_other.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "api/api_service.hpp"
#include "support/fuse_mounts.hpp"
#include "support/normal_user.hpp"
#include "support/text_files.hpp"
#include "support/webdav_servers.hpp"

namespace api_test::first_steps {
namespace {

using cloudapi::testing::WebDavTestServer;

// Bytes of every value, so that a stream that skips or repeats a block
// shows.
std::string song_bytes() {
    std::string out(300 * 1024, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 13 + i / 4096) % 256);
    return out;
}

// The working folder of a reader who cloned the project: emptied first
// (a mount a failed run left behind is the service's to clear).
fs::path fresh_work_folder() {
    const fs::path work = fs::path(std::getenv("TAVRIN_HOME")) / "first-steps";
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return work;
}

class FirstSteps : public ::testing::TestWithParam<bool> {};

TEST_P(FirstSteps, TheReadmeCommandsWorkAgainstTheProgram) {
    ASSERT_TRUE(python_grpc_available())
        << "python3-grpcio, python3-protobuf or protoc is missing (scripts/install-deps test installs them)";
    const bool as_normal_user = GetParam();
    const auto user = as_normal_user ? cloudapi::testing::normal_user() : std::nullopt;
    if (as_normal_user && !user) GTEST_SKIP() << "no normal user can be made here";
    WebDavTestServer dav(WebDavTestServer::Kind::Apache);
    dav.write_file("notes.txt", "notes kept on the WebDAV server\n");

    const fs::path work = fresh_work_folder();
    RunningService service("first-steps/data", {}, {});
    const fs::path local_folder = work / "music";
    cloudapi::testing::write_file(local_folder / "song.mp3", song_bytes());
    fs::create_directory_symlink(source_dir() / "scripts", work / "scripts");
    const bool fuse = cloudapi::testing::fuse_usable();
    cloudapi::testing::MountDir drive(service.home() / "drives" / "T");
    if (user) cloudapi::testing::give_to(*user, work);

    service.start(0, user ? user->name : std::string());
    const nlohmann::json files = {{"/music/song.mp3", (local_folder / "song.mp3").string()},
                                  {"/WebDAV/notes.txt", (dav.share() / "notes.txt").string()}};
    const auto run = service.python("first_steps", {{"README", (source_dir() / "README.md").string()},
                                                    {"WORK", work.string()},
                                                    {"FILES", files.dump()},
                                                    {"DEV_FUSE", fuse ? "1" : "0"},
                                                    {"PORT", std::to_string(service.port())},
                                                    {"HTTPS_PORT", std::to_string(cloudapi::testing::free_tcp_port())},
                                                    {"RUN_AS", user ? user->name : std::string()},
                                                    {"LOCAL_FOLDER", local_folder.string()},
                                                    {"DAV_URL", dav.url()},
                                                    {"DAV_USER", dav.user()},
                                                    {"DAV_PASSWORD", dav.password()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

INSTANTIATE_TEST_SUITE_P(Users, FirstSteps, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "NormalUser" : "Root");
                         });

}  // namespace
}  // namespace api_test::first_steps
