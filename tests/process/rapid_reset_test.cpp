// The real serving process against HTTP/2 rapid reset on /static: several
// connections that open thousands of streams for a large local-folder file
// and reset each at once. After the floods the process holds no more than
// after the same floods of a path that does not exist (the plateau every
// opened and reset stream leads to), and it still serves the file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storages/apilocalfile.hpp"
#include "support/executable_run.hpp"
#include "support/hostile_client.hpp"
#include "support/resident_memory.hpp"
#include "support/served_account.hpp"

namespace {

namespace fs = std::filesystem;
using cloudapi::testing::PlainSocket;
using namespace std::chrono_literals;

constexpr std::size_t kLargeFile = 64 * 1024 * 1024;
constexpr int kFloodConnections = 4;
constexpr std::uint32_t kStreamsPerConnection = 5000;
constexpr int kFloods = 4;
// What the floods of a file may hold beyond those of a missing path.
constexpr std::size_t kFileFloodBound = 64 * 1024 * 1024;

class RapidReset : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::path(std::getenv("TAVRIN_HOME")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        const fs::path root = home_ / "local-root";
        fs::create_directories(root);
        std::ofstream big(root / "big.bin", std::ios::binary);
        const std::string block(1024 * 1024, 'r');
        for (std::size_t written = 0; written < kLargeFile; written += block.size()) big << block;
        big.close();
        port_ = cloudapi::testing::free_tcp_port();
        std::ofstream(home_ / "config.toml") << "[webconfig]\nhttp_port = " << port_ << "\n";
        cloudapi::testing::save_accounts(home_, {{std::make_shared<cloudapi::storages::LocalFsAPI>(root.string()), "/local"}});
        run_ = std::make_unique<cloudapi::testing::ExecutableRun>(home_, std::vector<std::string>{"Start-Service", "1"});
        ASSERT_TRUE(run_->wait_for_output("system initialized!")) << run_->output();
    }

    std::string static_path(const std::string& name) const {
        return "/static/http/127.0.0.1:" + std::to_string(port_) + "/false/local/" + name;
    }

    // Each connection opens its streams for `path` and resets each at once,
    // reading whatever the server sends meanwhile, then closes.
    void flood(const std::string& path) {
        std::vector<std::thread> connections;
        for (int c = 0; c < kFloodConnections; ++c) {
            connections.emplace_back([this, path] {
                PlainSocket socket(port_);
                std::thread reader([&socket] {
                    while (socket.read_more(2000ms)) socket.take_received();
                });
                std::string bytes = cloudapi::testing::h2_preface() + cloudapi::testing::h2_settings_ack();
                for (std::uint32_t i = 0; i < kStreamsPerConnection; ++i) {
                    const std::uint32_t id = 2 * i + 1;
                    bytes += cloudapi::testing::h2_get_request(id, path) + cloudapi::testing::h2_rst_stream(id);
                    if (bytes.size() < 32 * 1024) continue;
                    if (!socket.send(bytes)) break;
                    bytes.clear();
                }
                socket.send(bytes);
                socket.end_sending();
                reader.join();
            });
        }
        for (auto& connection : connections) connection.join();
    }

    std::size_t resident_after_floods(const std::string& path) {
        for (int i = 0; i < kFloods; ++i) flood(path);
        return cloudapi::testing::resident_bytes_of(run_->pid());
    }

    void expect_file_served() {
        PlainSocket client(port_);
        ASSERT_TRUE(client.send("GET " + static_path("big.bin") +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-9\r\nConnection: close\r\n\r\n"));
        EXPECT_TRUE(client.closed_within(60s));
        EXPECT_TRUE(client.received().starts_with("HTTP/1.1 206")) << client.received().substr(0, 200);
        EXPECT_TRUE(client.received().ends_with("rrrrrrrrrr")) << client.received().substr(0, 200);
    }

    fs::path home_;
    std::uint16_t port_ = 0;
    std::unique_ptr<cloudapi::testing::ExecutableRun> run_;
};

TEST_F(RapidReset, ResetFileStreamsHoldNoMoreThanResetStreamsOfAMissingPath) {
    const std::size_t plateau = resident_after_floods(static_path("missing.bin"));
    const std::size_t after_file = resident_after_floods(static_path("big.bin"));
    if (cloudapi::testing::kResidentSizeTellsHeldMemory) {
        EXPECT_LT(after_file, plateau + kFileFloodBound)
            << "resident after floods of a missing path " << plateau / (1024 * 1024) << " MB, of a file "
            << after_file / (1024 * 1024) << " MB";
    }
    expect_file_served();
}

}  // namespace
