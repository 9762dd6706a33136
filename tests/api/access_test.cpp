// The access check of the running executable, through python3-grpcio and a
// gRPC-web client: tokens, open methods, the start-up gate, CORS and the log
// files seen from another address.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

#include "api/api_service.hpp"
#include "support/executable_run.hpp"
#include "support/text_files.hpp"

namespace {

namespace fs = std::filesystem;
using api_test::RunningService;

constexpr const char* kUser = "Owner@Example.com";
constexpr const char* kPassword = "Pass-Word 1";
constexpr const char* kOldToken = "0c5b8a52-3d6e-4f0a-9b7c-1d2e3f405162";
constexpr const char* kExpiredToken = "7f1e2d3c-4b5a-4968-8776-655443322110";

std::string le_bytes(std::uint64_t value, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

std::string length_prefixed(const std::string& bytes) { return le_bytes(bytes.size(), 8) + bytes; }

// "token.db" as an earlier version left it: one token valid for years, one
// expired yesterday (seconds and nanoseconds since 1970, little-endian).
void write_earlier_tokens(const fs::path& home) {
    const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    std::string image = le_bytes(2, 8);
    image += length_prefixed(kOldToken) + length_prefixed(le_bytes(now + 3'000'000'000ULL, 8) + le_bytes(42, 4));
    image += length_prefixed(kExpiredToken) + length_prefixed(le_bytes(now - 86'400, 8) + le_bytes(0, 4));
    image += le_bytes(0, 8);
    cloudapi::testing::write_file(home / "token.db", image);
}

void sign_in_device(const fs::path& home) {
    // A plain password is what an earlier version may have left; the start
    // reads it and seals it.
    const std::string saved = fmt::format(R"({{"username": "{}", "password": "{}"}})", kUser, kPassword);
    cloudapi::testing::write_file(home / "tavrinconf.json", saved);
}

// The first IPv4 address of this machine that is not a loopback one.
std::string other_address() {
    FILE* pipe = ::popen("hostname -I 2>/dev/null", "r");
    if (pipe == nullptr) return {};
    char buffer[512] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    ::pclose(pipe);
    std::string text(buffer, n);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find_first_of(" \n", at);
        std::string word = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!word.empty() && word.find(':') == std::string::npos && !word.starts_with("127.")) return word;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return {};
}

void expect_script(const RunningService& service, const std::string& script,
                   const std::map<std::string, std::string>& env = {}) {
    const auto run = service.python(script, env);
    EXPECT_EQ(run.exit_code, 0) << script << ":\n" << run.output;
}

class AccessApi : public ::testing::Test {
protected:
    void SetUp() override {
        if (!api_test::python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
    }
};

TEST_F(AccessApi, TokensOfASignedInDevice) {
    RunningService service("access-signed-in");
    sign_in_device(service.home());
    write_earlier_tokens(service.home());
    service.start();
    expect_script(service, "access_tokens",
                  {{"OLD_TOKEN", kOldToken}, {"EXPIRED_TOKEN", kExpiredToken},
                   {"ACCOUNT_USER", kUser}, {"ACCOUNT_PASSWORD", kPassword}});

    // Both files hold secrets: private to the user.
    for (const char* name : {"token.db", "device_token.txt"}) {
        EXPECT_EQ(fs::status(service.home() / name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << name;
    }
}

TEST_F(AccessApi, ADeviceWithoutSignIn) {
    RunningService service("access-unsigned");
    write_earlier_tokens(service.home());
    service.start();
    expect_script(service, "access_unsigned", {{"OLD_TOKEN", kOldToken}});
    expect_script(service, "access_cors");
}

TEST_F(AccessApi, OtherGrpcServicesAreUnimplemented) {
    RunningService service("access-other-services");
    service.start();
    expect_script(service, "other_grpc_services");
}

// Start-up fails while the settings file cannot be read (a folder stands in
// its place), and succeeds at its next try once the folder is gone.
TEST_F(AccessApi, StartUpGate) {
    RunningService service("access-startup");
    const fs::path blocker = service.home() / "systemsettings.json";
    fs::create_directories(blocker / "inside");
    cloudapi::testing::ExecutableRun run(service.home(), {"Start-Service", "1"});
    ASSERT_TRUE(run.wait_for_output("initialize system error")) << run.output();
    expect_script(service, "access_startup", {{"STATE", "failed"}});

    fs::remove_all(blocker);
    ASSERT_TRUE(run.wait_for_output("system initialized!")) << run.output();
    expect_script(service, "access_startup", {{"STATE", "ready"}});
}

TEST_F(AccessApi, LogFilesFromAnotherAddress) {
    const std::string other = other_address();
    if (other.empty()) GTEST_SKIP() << "this machine has no address besides the loopback ones";
    RunningService service("access-log");
    service.start();
    expect_script(service, "access_log", {{"OTHER_HOST", other}});
}

}  // namespace
