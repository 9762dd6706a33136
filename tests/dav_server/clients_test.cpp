// Everyday WebDAV clients against the share: rclone copies a tree of
// awkward names up and back byte for byte, and cadaver runs a scripted
// session.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "dav_server/dav_service.hpp"
#include "webdav_server/dav_names.hpp"

namespace dav_test {
namespace {

// Relative path -> content of every file below `root`.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> files;
    if (!fs::exists(root)) return files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (item.is_regular_file()) files[fs::relative(item.path(), root).string()] = read_whole(item.path());
    }
    return files;
}

// The rclone-style awkward names, with a few binary contents.
std::map<std::string, std::string> awkward_tree() {
    std::string binary;
    for (std::uint32_t i = 0; i < 300000; ++i) binary.push_back(static_cast<char>((i * 7919u) % 256u));
    return {
        {"with space.txt", "space"},
        {"question?.txt", "question"},
        {"hash#.txt", "hash"},
        {"percent%25.txt", "percent"},
        {"中文.txt", "cjk"},
        {"emoji😀.txt", "emoji"},
        {"-leading-dash.txt", "dash"},
        {"sub dir#1/nested ? name.bin", binary},
        {"sub dir#1/deeper/日本語 %20.txt", "deep"},
        {"empty.txt", ""},
    };
}

void write_tree(const fs::path& root, const std::map<std::string, std::string>& files) {
    for (const auto& [relative, content] : files) {
        fs::create_directories((root / relative).parent_path());
        write_whole(root / relative, content);
    }
}

std::string rclone_env(const DavService& service) {
    const auto obscured = run_command("rclone obscure " + shell_quoted(service.device_token()));
    std::string password = obscured.output;
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    return "RCLONE_CONFIG_TV_TYPE=webdav RCLONE_CONFIG_TV_VENDOR=other RCLONE_CONFIG_TV_URL=" +
           shell_quoted(service.url()) + " RCLONE_CONFIG_TV_USER=any RCLONE_CONFIG_TV_PASS=" + shell_quoted(password) +
           " ";
}

TEST(DavClients, RcloneCopiesAwkwardNamesBothWays) {
    if (run_command("command -v rclone").exit_code != 0) GTEST_SKIP() << "rclone is not installed";
    DavService service("rclone");
    service.start();
    const fs::path source = service.home() / "rclone-source";
    const fs::path back = service.home() / "rclone-back";
    const auto files = awkward_tree();
    write_tree(source, files);
    const std::string env = rclone_env(service);

    const auto up = run_command(env + "rclone copy --config /dev/null " + shell_quoted(source.string()) + " tv:local/up");
    ASSERT_EQ(up.exit_code, 0) << up.output;
    const auto down = run_command(env + "rclone copy --config /dev/null tv:local/up " + shell_quoted(back.string()));
    ASSERT_EQ(down.exit_code, 0) << down.output;
    EXPECT_EQ(tree_of(back), files);

    // The uploads reach the account's folder with the same bytes, under
    // the tree's Windows-compatible names.
    std::map<std::string, std::string> expected_stored;
    for (const auto& [relative, content] : files) {
        expected_stored[cloudapi::webdav_server::tree_form(relative)] = content;
    }
    std::map<std::string, std::string> stored;
    for (int i = 0; i < 600 && stored != expected_stored; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stored = tree_of(service.folder() / "up");
    }
    EXPECT_EQ(stored, expected_stored);

    const auto check = run_command(env + "rclone check --config /dev/null " + shell_quoted(source.string()) +
                                   " tv:local/up");
    EXPECT_EQ(check.exit_code, 0) << check.output;
}

TEST(DavClients, CadaverScriptedSession) {
    if (run_command("command -v cadaver").exit_code != 0) GTEST_SKIP() << "cadaver is not installed";
    DavService service("cadaver");
    service.start();
    const fs::path work = service.home() / "cadaver";
    fs::create_directories(work);
    write_whole(work / ".netrc", "machine 127.0.0.1 login any password " + service.device_token() + "\n");
    fs::permissions(work / ".netrc", fs::perms::owner_read | fs::perms::owner_write);
    write_whole(work / "upload.txt", "cadaver content\n");
    write_whole(work / "script",
                "mkcol session\n"
                "cd session\n"
                "put upload.txt\n"
                "copy upload.txt ../copied.txt\n"
                "move upload.txt renamed.txt\n"
                "get renamed.txt fetched.txt\n"
                "lock renamed.txt\n"
                "unlock renamed.txt\n"
                "ls\n"
                "quit\n");
    const auto run = run_command("cd " + shell_quoted(work.string()) + " && HOME=" + shell_quoted(work.string()) +
                                 " cadaver " + shell_quoted(service.url() + "/local/") + " < script");
    EXPECT_EQ(read_whole(work / "fetched.txt"), "cadaver content\n") << run.output;
    EXPECT_NE(run.output.find("renamed.txt"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("failed"), std::string::npos) << run.output;
    const auto copied = http_request(service.port(), "GET", "/dav/local/copied.txt",
                                     {{"Authorization", service.authorization()}});
    EXPECT_EQ(copied.body, "cadaver content\n") << run.output;
}

}  // namespace
}  // namespace dav_test
