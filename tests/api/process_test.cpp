// Restart, shutdown and the machine id through the API of the real
// executable, with and without its supervisor.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_service.hpp"
#include "cache/file_properties.hpp"
#include "settings/kv_store.hpp"
#include "support/text_files.hpp"

namespace {

using api_test::RunningService;
using cloudapi::testing::read_file;
using cloudapi::testing::write_file;

const std::vector<std::string> kSupervised{};

class ProcessApi : public ::testing::Test {
protected:
    void SetUp() override {
        if (!api_test::python_grpc_available()) {
            GTEST_SKIP() << "Debian's python3-grpcio or protoc is missing";
        }
    }
};

// The supervisor starts the next serving process when the first ends with
// 127; the next one serves on the same port and is stopped as usual.
TEST_F(ProcessApi, RestartThroughTheSupervisorServesAgain) {
    RunningService service("restart_supervised", {}, kSupervised);
    service.start();
    const std::size_t first_start = service.run()->output().find("system initialized!");
    ASSERT_NE(first_start, std::string::npos);

    auto restart = service.python("process_restart");
    EXPECT_EQ(restart.exit_code, 0) << restart.output << service.run()->output();
    EXPECT_TRUE(service.run()->wait_for_output("system initialized!", first_start + 1))
        << service.run()->output();
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

// A command started after start-up outlives the serving process it was
// started by; it must not take the service's listening sockets along, or
// the next serving process finds its port taken and never serves.
TEST_F(ProcessApi, RestartServesAgainWhileTheCommandAfterStartRuns) {
    RunningService service("restart_after_command", {}, kSupervised);
    const auto pids = service.home() / "command.pids";
    const auto command = service.home() / "command.sh";
    write_file(command, "#!/bin/sh\necho $$ >> '" + pids.string() + "'\nexec sleep 120\n");
    std::filesystem::permissions(command, std::filesystem::perms::owner_all);
    write_file(service.home() / "systemsettings.json",
               R"({"dir_cache_ttl_secs": 60, "max_preprocess_tasks": 2, "max_process_tasks": 2, )"
               R"("run_after_start": ")" + command.string() + "\"}");
    ::setenv("ENABLE_RUN_AFTER_START", "true", 1);
    service.start();
    ::unsetenv("ENABLE_RUN_AFTER_START");
    const std::size_t first_start = service.run()->output().find("system initialized!");

    auto restart = service.python("process_restart");
    EXPECT_EQ(restart.exit_code, 0) << restart.output << service.run()->output();
    EXPECT_TRUE(service.run()->wait_for_output("system initialized!", first_start + 1))
        << service.run()->output();
    // The commands share the service's output: they go first, or the
    // output would stay open after the service has ended.
    std::istringstream started(read_file(pids));
    for (pid_t pid = 0; started >> pid;) ::kill(pid, SIGKILL);
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

// Alone, the serving process ends with the exit code that tells the
// supervisor what to do next: 127 to start anew at once, 0 to end.
TEST_F(ProcessApi, EndingThroughTheApiEndsTheServingProcessWithItsCode) {
    const struct {
        const char* method;
        int exit_code;
    } cases[] = {{"RestartService", 127}, {"ShutdownService", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        RunningService service(std::string("end_alone_") + c.method);
        service.start();
        auto ended = service.python("process_end", {{"METHOD", c.method}});
        EXPECT_EQ(ended.exit_code, 0) << ended.output;
        EXPECT_EQ(service.run()->wait_exit(), c.exit_code) << service.run()->output();
    }
}

// ShutdownService under the supervisor: the serving process ends with 0, so
// the supervisor ends too, and the stores the process kept are whole files
// that their own readers take, with what they held before.
TEST_F(ProcessApi, ShutdownEndsTheSupervisorAndLeavesEveryStoreReadable) {
    RunningService service("shutdown_stores", {}, kSupervised);
    const cloudapi::cache::FileProperty property{.dir_cache_time_secs = 600, .reserved = {}, .password = {}};
    write_file(service.home() / "fileproperties.db",
               cloudapi::settings::KvStore::encode({{"/folder", cloudapi::cache::encode_file_property(property)}}, {}));
    // A record the queue cannot read is kept for a later start.
    write_file(service.home() / "tavrin.db", cloudapi::settings::KvStore::encode({{"/unread", "?"}}, {}));
    service.start();

    auto ended = service.python("process_end", {{"METHOD", "ShutdownService"}});
    EXPECT_EQ(ended.exit_code, 0) << ended.output;
    EXPECT_EQ(service.run()->wait_exit(), 0) << service.run()->output();
    EXPECT_NE(service.run()->output().find("system shutdown!"), std::string::npos);

    auto properties = cloudapi::settings::KvStore::decode(read_file(service.home() / "fileproperties.db"));
    ASSERT_TRUE(properties) << properties.error().display();
    ASSERT_TRUE(properties->first.contains("/folder"));
    EXPECT_EQ(cloudapi::cache::decode_file_property(properties->first.at("/folder")), property);

    auto uploads = cloudapi::settings::KvStore::decode(read_file(service.home() / "tavrin.db"));
    ASSERT_TRUE(uploads) << uploads.error().display();
    EXPECT_TRUE(uploads->first.contains("/unread"));

    auto tokens = cloudapi::settings::KvStore::decode(read_file(service.home() / "token.db"));
    EXPECT_TRUE(tokens) << tokens.error().display();
}

// GetMachineId digests the hardware id when the device type selects one
// that exists, else the machine id of the data folder.
TEST_F(ProcessApi, MachineIdIsTheDigestOfTheDeviceId) {
    const struct {
        const char* name;
        std::optional<std::string> device_type;
        std::vector<std::string> id_sources;  // "~" is the data folder
    } cases[] = {
        {"machine_guid", std::nullopt, {"/etc/machine-id", "/var/lib/dbus/machine-id", "~/machineid.txt"}},
        {"no_hardware_id", "no-such-source", {"~/machineid.txt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.device_type) {
            ::setenv("PARTNER_DEVICE_TYPE", c.device_type->c_str(), 1);
        } else {
            ::unsetenv("PARTNER_DEVICE_TYPE");
        }
        RunningService service(std::string("machine_id_") + c.name);
        service.start();
        ::unsetenv("PARTNER_DEVICE_TYPE");
        std::string sources;
        for (const auto& source : c.id_sources) {
            if (!sources.empty()) sources += ":";
            sources += source.starts_with("~") ? service.home().string() + source.substr(1) : source;
        }
        auto answered = service.python("process_machine_id", {{"ID_SOURCES", sources}});
        EXPECT_EQ(answered.exit_code, 0) << answered.output;
        EXPECT_EQ(service.stop(), 0);
    }
}

}  // namespace
