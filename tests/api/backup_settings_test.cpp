// What a backup may be set to and what its status and its settings file
// say, through the real executable: paths inside one another refused, the
// switches that are off named, a damaged settings file kept aside.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "api/api_service.hpp"
#include "support/served_account.hpp"
#include "support/webdav_servers.hpp"
#include "storages/apilocalfile.hpp"

namespace api_test {
namespace {

// Reads in binary mode, so that a comparison covers the exact bytes. A file that cannot be opened
// gives an empty string, which a comparison with non-empty text reports as a difference.
std::string whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Gives the script three accounts whose folders overlap on disk, so that one folder has several
// API paths: "/local/up/src/inner" is also "/inner", and "/local/up/src" is also "/above/src".
// Comparing the paths as text would not show that they lie inside one another.
TEST(BackupSettings, PathsInsideOneAnotherAreRefusedAndSwitchesThatAreOffAreNamed) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    RunningService service("backup-refusals");
    const auto local_root = service.home() / "local-root";
    std::filesystem::create_directories(local_root / "up" / "src" / "inner");
    std::filesystem::create_directories(local_root / "other");
    std::ofstream(local_root / "up" / "src" / "a.txt") << "alpha";
    std::ofstream(local_root / "other" / "o.txt") << "other";
    // Two more local-folder accounts: one over a folder inside the source,
    // one over the folder holding it.
    cloudapi::testing::save_accounts(
        service.home(),
        {{std::make_shared<cloudapi::storages::LocalFsAPI>(local_root.string()), "/local"},
         {std::make_shared<cloudapi::storages::LocalFsAPI>((local_root / "up" / "src" / "inner").string()), "/inner"},
         {std::make_shared<cloudapi::storages::LocalFsAPI>((local_root / "up").string()), "/above"}});
    // The accounts are written before the start, so that the service finds them when it loads its
    // data folder.
    service.start();

    const auto run = service.python("backup_refusals", {{"LOCAL_ROOT", local_root.string()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

TEST(BackupSettings, ADamagedSettingsFileIsSetAsideBeforeAnythingSavesOverIt) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    RunningService service("backup-damaged-settings");
    const auto local_root = service.home() / "local-root";
    std::filesystem::create_directories(local_root / "src");
    cloudapi::testing::save_accounts(
        service.home(), {{std::make_shared<cloudapi::storages::LocalFsAPI>(local_root.string()), "/local"}});
    const auto config = service.home() / "backup_config.json";
    // Builds an array of four entries by hand, with the sources "/local/s0" to "/local/s3". They
    // differ in one digit only, so they are equally long, which decides where the cut below falls.
    std::string whole = "[";
    for (int i = 0; i < 4; ++i) {
        whole += std::string(i ? "," : "") + R"({"source": "/local/s)" + std::to_string(i) +
                 R"(", "destinations": [], "file_replace_rule": "Skip", "file_delete_rule": "Keep",
                 "filename_rules": [], "is_enabled": false, "file_system_watch_enabled": false,
                 "force_walk_through_on_start": false, "walk_through_interval": 0})";
    }
    whole += "]";
    // A crash in the middle of a write.
    const std::string cut = whole.substr(0, whole.size() / 2);
    // With entries of L characters the whole text has 4L + 5, and half of that, rounded down, is
    // 2L + 2: the opening bracket, two complete entries and the comma between them. The array is
    // never closed, so the file is not valid JSON although its first entries are. The unnamed
    // stream closes at the end of this statement, so the text is on disk before the service
    // starts.
    std::ofstream(config, std::ios::binary) << cut;
    service.start();

    const auto aside = service.home() / "backup_config.json.bad";
    const auto run = service.python("backup_damaged_settings");
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
    // Compares with the bytes written above, so a copy that was repaired, shortened or written
    // anew would fail.
    EXPECT_EQ(whole_file(aside), cut) << "the damaged file stays as it was";
}

TEST(BackupSettings, AMissingSettingsFileIsNoError) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    RunningService service("backup-missing-settings");
    // The constructor emptied the data folder and nothing is saved into it here, so the service
    // starts without "backup_config.json". The script is the one for the damaged file, told by
    // MISSING which case it meets.
    service.start();
    const auto run = service.python("backup_damaged_settings", {{"MISSING", "1"}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
    EXPECT_FALSE(std::filesystem::exists(service.home() / "backup_config.json.bad"));
}

TEST(BackupSettings, AnEncryptedSourceIsFollowedByItsWalksAndSaysSo) {
    if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    RunningService service("backup-encrypted-source");
    const auto local_root = service.home() / "local-root";
    // The folder starts out empty; the script gets its path on disk besides the account "/local"
    // that serves it.
    std::filesystem::create_directories(local_root);
    cloudapi::testing::save_accounts(
        service.home(), {{std::make_shared<cloudapi::storages::LocalFsAPI>(local_root.string()), "/local"}});
    service.start();
    const auto run = service.python("backup_encrypted_source", {{"LOCAL_ROOT", local_root.string()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << "\nservice:\n" << service.run()->output();
}

}  // namespace
}  // namespace api_test
