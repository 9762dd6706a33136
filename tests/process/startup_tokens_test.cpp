// API tokens issued before a restart, against the real executable: the start
// revokes them when it finds the device signed out, keeps them when it finds
// the saved sign-in, and leaves them alone when it was stopped before it
// could read the sign-in at all.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "settings/kv_store.hpp"
#include "support/executable_run.hpp"
#include "support/text_files.hpp"
#include "grpc_server/access/token_store.hpp"
#include "kit/filetime.hpp"

namespace {

namespace fs = std::filesystem;
using cloudapi::testing::ExecutableRun;
using cloudapi::testing::read_file;
using cloudapi::testing::write_file;

constexpr const char* kIssuedToken = "5b0e7c1a-3f2d-4c8e-9a61-0d2f4b7e8c90";

struct TokenCase {
    const char* name;
    // What the data folder holds besides "token.db".
    std::vector<std::pair<std::string, std::string>> files;
    // A folder where the settings file belongs: every attempt fails before
    // the saved sign-in is read.
    bool settings_unreadable = false;
    bool token_kept = false;
};

class StartupTokens : public ::testing::TestWithParam<TokenCase> {
protected:
    void SetUp() override {
        home_ = fs::path(std::getenv("TAVRIN_HOME")) / "startup_tokens" / GetParam().name;
        fs::remove_all(home_);
        write_file(home_ / "config.toml",
                   "[webconfig]\nhttp_port = " +
                       std::to_string(cloudapi::testing::free_tcp_port()) + "\n");
        cloudapi::settings::KvStore::Map tokens{
            {kIssuedToken, cloudapi::grpc_server::access::encode_token_expiry(cloudapi::kit::filetime_now() +
                                                         cloudapi::grpc_server::access::kIssuedTokenLifetime)}};
        write_file(home_ / "token.db", cloudapi::settings::KvStore::encode(tokens, {}));
        for (const auto& [name, text] : GetParam().files) write_file(home_ / name, text);
        if (GetParam().settings_unreadable) fs::create_directories(home_ / "systemsettings.json");
    }

    fs::path home_;
};

TEST_P(StartupTokens, IssuedTokensEndOnlyWhenTheDeviceIsFoundSignedOut) {
    const TokenCase& c = GetParam();
    ExecutableRun run(home_, {"Start-Service", "1"});
    const std::string reached = c.settings_unreadable ? "initialize system error" : "system initialized!";
    ASSERT_TRUE(run.wait_for_output(reached)) << run.output();
    run.signal(SIGTERM);
    ASSERT_EQ(run.wait_exit(), 0) << run.output();

    auto stored = cloudapi::settings::KvStore::decode(read_file(home_ / "token.db"));
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_EQ(stored->first.contains(kIssuedToken), c.token_kept) << run.output();
}

INSTANTIATE_TEST_SUITE_P(
    Starts, StartupTokens,
    ::testing::Values(
        TokenCase{"SignedOut", {}, false, false},
        TokenCase{"SignedIn", {{"tavrinconf.json", R"({"username": "ann", "password": "pw"})"}}, false,
                  true},
        // The stop comes while the settings keep failing: the sign-in was
        // never read, and the tokens of a device that may be signed in stay.
        TokenCase{"StoppedBeforeTheSignInWasRead",
                  {{"tavrinconf.json", R"({"username": "ann", "password": "pw"})"}}, true, true}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

}  // namespace
