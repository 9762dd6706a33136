// The real serving process against peers that try to exhaust it: HTTP/2
// streams that cannot be sent on, connections that stall or send nothing,
// more connections than its cap, a smuggled request. After each it must
// still answer, and for the first ones its memory and descriptors must
// come back within a bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include "storages/apilocalfile.hpp"
#include "support/executable_run.hpp"
#include "support/hostile_client.hpp"
#include "support/served_account.hpp"

namespace {

namespace fs = std::filesystem;
using cloudapi::testing::ExecutableRun;
using cloudapi::testing::PlainSocket;
using namespace std::chrono_literals;

constexpr auto kCloseWithin = std::chrono::seconds(30);
constexpr std::size_t kBigFile = 16 * 1024 * 1024;
// Sockets the process may open meanwhile for its own ends (outgoing
// requests, wake-up pairs).
constexpr std::size_t kFdSlack = 8;
// AddressSanitizer pads every block and keeps freed memory in quarantine, so
// in a sanitizer build the resident size says nothing about what the
// server holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRssTellsHeldMemory = false;
#else
constexpr bool kRssTellsHeldMemory = true;
#endif

// The serving process started with `home` as its data folder.
pid_t serving_pid(const fs::path& home) {
    const std::string marker = "TAVRIN_HOME=" + home.string();
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        std::string with_nul = marker + '\0';
        if (command.find("Start-Service") != std::string::npos &&
            (text.find(with_nul) != std::string::npos || text.ends_with(marker)))
            return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
    return -1;
}

std::size_t rss_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// Sockets the process holds. Only sockets count: each runtime worker makes
// its own event, poll and timer descriptors the first time it serves, so the
// number of other descriptors grows with the processors of the machine.
std::size_t open_fds(pid_t pid) {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const auto target = fs::read_symlink(entry.path(), error);
        if (!error && target.string().starts_with("socket:")) ++count;
    }
    return count;
}

std::string base64_of(const std::string& text) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        std::uint32_t block = static_cast<std::uint8_t>(text[i]) << 16;
        if (i + 1 < text.size()) block |= static_cast<std::uint8_t>(text[i + 1]) << 8;
        if (i + 2 < text.size()) block |= static_cast<std::uint8_t>(text[i + 2]);
        out += kAlphabet[(block >> 18) & 63];
        out += kAlphabet[(block >> 12) & 63];
        out += i + 1 < text.size() ? kAlphabet[(block >> 6) & 63] : '=';
        out += i + 2 < text.size() ? kAlphabet[block & 63] : '=';
    }
    return out;
}

class HttpHostile : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::path(std::getenv("TAVRIN_HOME")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(home_ / "www");
        port_ = cloudapi::testing::free_tcp_port();
        std::ofstream(home_ / "config.toml") << "[webconfig]\nhttp_port = " << port_ << "\nwww_root = \""
                                             << (home_ / "www").string() << "\"\n";
        std::ofstream(home_ / "www" / "small.txt") << "small";
        std::ofstream big(home_ / "www" / "big.bin", std::ios::binary);
        std::string block(1024 * 1024, 'x');
        for (std::size_t written = 0; written < kBigFile; written += block.size()) big << block;
    }

    void TearDown() override {
        for (const auto& name : set_) ::unsetenv(name.c_str());
    }

    // The serving process reads its tunables from the environment it
    // inherits.
    void tune(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        set_.push_back(name);
    }

    // Starts the process with a soft open-file limit of `files`, which
    // sets its default connection caps.
    void start_with_file_limit(rlim_t files) {
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit lowered = saved;
        lowered.rlim_cur = std::min(files, saved.rlim_max);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        start();
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }

    void start() {
        run_ = std::make_unique<ExecutableRun>(home_, std::vector<std::string>{"Start-Service", "1"});
        ASSERT_TRUE(run_->wait_for_output("system initialized!")) << run_->output();
        pid_ = serving_pid(home_);
        ASSERT_GT(pid_, 0);
        expect_answers();
    }

    void expect_answers() {
        PlainSocket client(port_);
        ASSERT_TRUE(client.send("GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        EXPECT_TRUE(client.closed_within(kCloseWithin));
        EXPECT_TRUE(client.received().starts_with("HTTP/1.1 200 OK")) << client.received();
        EXPECT_TRUE(client.received().ends_with("small")) << client.received();
    }

    // How many of `tries` new clients asking for a small file are served
    // whole; `example` gets what one that was not received. `before_each`
    // runs before each client.
    int served_probes(int tries, std::string& example, const std::function<void()>& before_each = {}) {
        int served = 0;
        for (int attempt = 0; attempt < tries; ++attempt) {
            if (before_each) before_each();
            PlainSocket other(port_);
            other.send("GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            other.closed_within(kCloseWithin);
            if (other.received().starts_with("HTTP/1.1 200 OK") && other.received().ends_with("small"))
                ++served;
            else
                example = other.received();
        }
        return served;
    }

    // Waits until the process holds at most `bound` sockets.
    bool fds_within(std::size_t bound) {
        for (int i = 0; i < 100; ++i) {
            if (open_fds(pid_) <= bound) return true;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << open_fds(pid_) << " sockets open, expected at most " << bound;
        return false;
    }

    fs::path home_;
    std::uint16_t port_ = 0;
    std::vector<std::string> set_;
    std::unique_ptr<ExecutableRun> run_;
    pid_t pid_ = -1;
};

// Peers that open every stream they may and let none of them flow (a zero
// window) pin a bounded amount of memory, whichever route serves the file:
// the web root, "/static" and "/dav" of a local-folder account.
TEST_F(HttpHostile, Http2StreamsWithAZeroWindowPinBoundedMemory) {
    const fs::path local_root = home_ / "local-root";
    fs::create_directories(local_root);
    fs::copy_file(home_ / "www" / "big.bin", local_root / "big.bin");
    cloudapi::testing::save_accounts(
        home_, {{std::make_shared<cloudapi::storages::LocalFsAPI>(local_root.string()), "/local"}});
    start();
    std::ifstream token_in(home_ / "device_token.txt");
    const std::string token((std::istreambuf_iterator<char>(token_in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(token.empty());
    struct Route {
        const char* what;
        std::string path;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    const std::vector<Route> routes = {
        {"the web root", "/big.bin", {}},
        {"/static", "/static/http/127.0.0.1:" + std::to_string(port_) + "/false/local/big.bin", {}},
        {"/dav", "/dav/local/big.bin", {{"authorization", "Basic " + base64_of("any:" + token)}}},
    };
    for (const auto& route : routes) {
        const std::size_t rss_before = rss_bytes(pid_);
        const std::size_t fds_before = open_fds(pid_);
        std::vector<std::unique_ptr<PlainSocket>> peers;
        for (int c = 0; c < 4; ++c) {
            auto peer = std::make_unique<PlainSocket>(port_);
            std::string bytes = cloudapi::testing::h2_preface_with_zero_window();
            for (std::uint32_t id = 1; id < 2 * 128; id += 2)
                bytes += cloudapi::testing::h2_get_request(id, route.path, route.fields);
            ASSERT_TRUE(peer->send(bytes));
            peers.push_back(std::move(peer));
        }
        // Every stream has had time to read ahead as far as it would.
        std::size_t peak = 0;
        for (int i = 0; i < 20; ++i) {
            peak = std::max(peak, rss_bytes(pid_));
            std::this_thread::sleep_for(100ms);
        }
        if (kRssTellsHeldMemory) {
            EXPECT_LT(peak, rss_before + 64 * 1024 * 1024)
                << route.what << ": before " << rss_before << ", peak " << peak;
        }

        peers.clear();
        EXPECT_TRUE(fds_within(fds_before + kFdSlack)) << route.what;
        // What the streams held is given back once their connections are gone.
        if (kRssTellsHeldMemory) {
            const std::size_t bound = rss_before + 32 * 1024 * 1024;
            bool released = false;
            for (int i = 0; i < 300 && !released; ++i) {
                released = rss_bytes(pid_) < bound;
                if (!released) std::this_thread::sleep_for(100ms);
            }
            EXPECT_TRUE(released) << route.what << ": " << rss_bytes(pid_) << " bytes resident, expected under "
                                  << bound;
        }
        expect_answers();
    }
}

TEST_F(HttpHostile, StalledConnectionsAreClosedByTheirTimeOuts) {
    for (const char* name : {"TAVRIN_HTTP_HANDSHAKE_TIMEOUT_MS", "TAVRIN_HTTP_HEADER_TIMEOUT_MS",
                             "TAVRIN_HTTP_BODY_TIMEOUT_MS", "TAVRIN_HTTP_IDLE_TIMEOUT_MS",
                             "TAVRIN_HTTP2_IDLE_TIMEOUT_MS"})
        tune(name, "300");
    start();
    const std::size_t fds_before = open_fds(pid_);
    const std::vector<std::string> openings = {
        "",
        "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
        cloudapi::testing::h2_preface_with_zero_window(),
        "GET /small.txt HTTP/1.1\r\nHost: x\r\n",
        "PUT /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab",
        "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n",
    };
    std::vector<std::unique_ptr<PlainSocket>> peers;
    for (int round = 0; round < 10; ++round)
        for (const auto& opening : openings) {
            peers.push_back(std::make_unique<PlainSocket>(port_));
            ASSERT_TRUE(peers.back()->send(opening));
        }
    for (std::size_t i = 0; i < peers.size(); ++i)
        EXPECT_TRUE(peers[i]->closed_within(kCloseWithin)) << "opening " << i % openings.size();
    EXPECT_TRUE(fds_within(fds_before + kFdSlack));
    expect_answers();
}

TEST_F(HttpHostile, ConnectionsBeyondTheCapMakeTheOldestIdleOnesGo) {
    tune("TAVRIN_HTTP_MAX_CONNECTIONS", "20");
    start();
    const std::size_t fds_before = open_fds(pid_);
    std::vector<std::unique_ptr<PlainSocket>> peers;
    for (int i = 0; i < 60; ++i) peers.push_back(std::make_unique<PlainSocket>(port_));
    expect_answers();
    EXPECT_TRUE(fds_within(fds_before + 20 + kFdSlack));
    // The first ones were closed to make room, the newest still wait.
    EXPECT_TRUE(peers.front()->closed_within(kCloseWithin));
    EXPECT_FALSE(peers.back()->closed_within(100ms));
}

TEST_F(HttpHostile, OneAddressHoldingConnectionsLeavesRoomForAnother) {
    // 1,024 files: a connection cap of 256, 128 of them per address.
    constexpr rlim_t kFiles = 1024;
    constexpr int kHolders = 300;
    constexpr int kTries = 10;
    struct Case {
        const char* what;
        std::string opening;
    };
    const std::vector<Case> cases = {
        {"dribbled heads", "GET /small.txt HTTP/1.1\r\nHo"},
        {"wrong passwords", "PROPFIND /dav/ HTTP/1.1\r\nHost: x\r\nDepth: 0\r\n"
                            "Authorization: Basic dXNlcjp3cm9uZw==\r\nContent-Length: 0\r\n\r\n"},
    };
    start_with_file_limit(kFiles);
    std::ifstream token_in(home_ / "device_token.txt");
    const std::string token((std::istreambuf_iterator<char>(token_in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(token.empty());
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<PlainSocket>> holders;
        for (int i = 0; i < kHolders; ++i) {
            holders.push_back(std::make_unique<PlainSocket>(port_));
            holders.back()->send(c.opening);
        }
        int served = 0;
        std::string example;
        for (int attempt = 0; attempt < kTries; ++attempt) {
            PlainSocket other(port_, "127.0.0.2");
            other.send("GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            other.closed_within(kCloseWithin);
            if (other.received().starts_with("HTTP/1.1 200 OK") && other.received().ends_with("small"))
                ++served;
            else
                example = other.received();
        }
        EXPECT_EQ(served, kTries) << c.what << ": e.g. " << ::testing::PrintToString(example);
        // The holders' own address is let in with the right password, at
        // once, however long its wrong ones wait.
        const std::string basic = "Basic " + base64_of("any:" + token);
        PlainSocket right(port_);
        right.send("PROPFIND /dav/ HTTP/1.1\r\nHost: x\r\nDepth: 0\r\nAuthorization: " + basic +
                   "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        right.closed_within(kCloseWithin);
        EXPECT_TRUE(right.received().starts_with("HTTP/1.1 207")) << c.what << ": " << right.received();
    }
}

// Request bodies a peer begins and then sends too slowly or not at all, to
// a handler that reads them (a gRPC-web call with the right token): their
// connections count as held, not busy, for the cap, so the same address's
// next client is served; and a body trickled a byte at a time, each gap
// far shorter than the body time-out, is cut off once its average rate has
// stayed below the minimum past the grace.
TEST_F(HttpHostile, TrickledBodiesLeaveRoomAndAreCutOff) {
    constexpr int kCap = 20;
    constexpr int kHolders = 40;
    constexpr int kTries = 10;
    tune("TAVRIN_HTTP_MAX_CONNECTIONS", std::to_string(kCap));
    tune("TAVRIN_HTTP_BODY_GRACE_MS", "2000");
    start();
    std::ifstream token_in(home_ / "device_token.txt");
    const std::string token((std::istreambuf_iterator<char>(token_in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(token.empty());
    const std::string head = "POST /tavrin.TavrinFileSrv/GetMountPoints HTTP/1.1\r\nHost: x\r\n"
                             "content-type: application/grpc-web+proto\r\nx-grpc-web: 1\r\n"
                             "authorization: Bearer " + token + "\r\ncontent-length: 100005\r\n\r\n";
    const std::string frame_start("\0\0\x01\x86\xa0", 5);

    std::vector<std::unique_ptr<PlainSocket>> holders;
    for (int i = 0; i < kHolders; ++i) {
        holders.push_back(std::make_unique<PlainSocket>(port_));
        holders.back()->send(head + frame_start + "0123456789");
    }
    std::string example;
    EXPECT_EQ(served_probes(kTries, example), kTries) << "e.g. " << ::testing::PrintToString(example);
    holders.clear();

    PlainSocket trickler(port_);
    ASSERT_TRUE(trickler.send(head + frame_start));
    bool cut_off = false;
    for (int sent = 0; sent < 600 && !cut_off; ++sent) {
        cut_off = !trickler.send("x") || trickler.closed_within(200ms);
    }
    EXPECT_TRUE(cut_off) << "a body trickled at five bytes a second was still read after 600 bytes";
    expect_answers();
}

// The same over HTTP/2: a stream whose request body does not come (the peer
// keeps the connection alive with PINGs alone) holds no connection slot
// for good, and one whose body trickles is reset.
TEST_F(HttpHostile, Http2StreamsHeldByTheirPeerLeaveRoomAndAreReset) {
    constexpr int kCap = 20;
    constexpr int kHolders = 40;
    constexpr int kTries = 10;
    tune("TAVRIN_HTTP_MAX_CONNECTIONS", std::to_string(kCap));
    tune("TAVRIN_HTTP_BODY_GRACE_MS", "2000");
    start();
    std::ifstream token_in(home_ / "device_token.txt");
    const std::string token((std::istreambuf_iterator<char>(token_in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(token.empty());
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"content-type", "application/grpc"}, {"te", "trailers"},
        {"authorization", "Bearer " + token}, {"content-length", "100005"}};
    const std::string opening = cloudapi::testing::h2_preface() + cloudapi::testing::h2_settings_ack() +
                                cloudapi::testing::h2_open_post(1, "/tavrin.TavrinFileSrv/GetMountPoints", fields) +
                                cloudapi::testing::h2_data(1, std::string("\0\0\x01\x86\xa0", 5) + "0123456789", false);

    std::vector<std::unique_ptr<PlainSocket>> holders;
    for (int i = 0; i < kHolders; ++i) {
        holders.push_back(std::make_unique<PlainSocket>(port_));
        holders.back()->send(opening);
    }
    std::string example;
    const auto ping_holders = [&holders] {
        for (auto& holder : holders) holder->send(cloudapi::testing::h2_ping());
    };
    EXPECT_EQ(served_probes(kTries, example, ping_holders), kTries) << "e.g. " << ::testing::PrintToString(example);
    holders.clear();

    PlainSocket trickler(port_);
    ASSERT_TRUE(trickler.send(opening));
    bool reset = false;
    std::string bytes;
    for (int sent = 0; sent < 600 && !reset; ++sent) {
        if (!trickler.send(cloudapi::testing::h2_ping() + cloudapi::testing::h2_data(1, "x", false))) break;
        bytes += trickler.read_for(200ms);
        for (const auto& frame : cloudapi::testing::h2_take_frames(bytes))
            reset = reset || (frame.type == 0x3 && frame.stream == 1);
    }
    EXPECT_TRUE(reset) << "a body trickled at five bytes a second was still read after 600 bytes";
    expect_answers();
}

// Wrong passwords sent at once from one address are answered in turn, the
// next only well after the first; the right password from that address is
// served at once meanwhile and does not make the next guesses quicker.
TEST_F(HttpHostile, ParallelWrongPasswordsOfOneClientAreAnsweredInTurn) {
    constexpr int kGuesses = 3;
    start();
    std::ifstream token_in(home_ / "device_token.txt");
    const std::string token((std::istreambuf_iterator<char>(token_in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(token.empty());
    auto propfind = [](const std::string& password) {
        return "PROPFIND /dav/ HTTP/1.1\r\nHost: x\r\nDepth: 0\r\nAuthorization: Basic " +
               base64_of("any:" + password) + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    };
    std::vector<std::unique_ptr<PlainSocket>> guesses;
    for (int i = 0; i < kGuesses; ++i) {
        guesses.push_back(std::make_unique<PlainSocket>(port_));
        ASSERT_TRUE(guesses.back()->send(propfind("wrong-" + std::to_string(i))));
    }
    PlainSocket right(port_);
    right.send(propfind(token));
    EXPECT_TRUE(right.closed_within(kCloseWithin));
    EXPECT_TRUE(right.received().starts_with("HTTP/1.1 207")) << right.received();

    // The first answer comes after the first delay (5 s); the next are
    // each a longer delay behind it.
    int first = -1;
    for (int round = 0; round < 100 && first < 0; ++round)
        for (int i = 0; i < kGuesses && first < 0; ++i)
            if (guesses[i]->received_within("HTTP/1.1 401", 100ms)) first = i;
    ASSERT_GE(first, 0) << "no wrong password was answered";
    for (int i = 0; i < kGuesses; ++i) {
        if (i == first) continue;
        EXPECT_FALSE(guesses[i]->received_within("HTTP/1.1", 1s)) << "guess " << i << " answered with the first";
    }
    for (int i = 0; i < kGuesses; ++i) {
        EXPECT_TRUE(guesses[i]->closed_within(std::chrono::seconds(120)));
        EXPECT_TRUE(guesses[i]->received().starts_with("HTTP/1.1 401")) << guesses[i]->received();
    }
}

TEST_F(HttpHostile, SmuggledRequestIsNeverAnswered) {
    start();
    PlainSocket peer(port_);
    ASSERT_TRUE(peer.send("POST /small.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
                          "GET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(peer.closed_within(kCloseWithin));
    EXPECT_TRUE(peer.received().starts_with("HTTP/1.1 400 Bad Request")) << peer.received();
    EXPECT_EQ(peer.received().find("small"), std::string::npos) << peer.received();
    expect_answers();
}

}  // namespace
