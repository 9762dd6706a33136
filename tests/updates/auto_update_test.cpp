// The two-hourly update check against a fake HTTPS update service, the clock
// moved by hand: when it asks, what it downloads, when it installs on its
// own, and how a failing download is retried.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/fake_http_server.hpp"
#include "support/text_files.hpp"
#include "updates/auto_update.hpp"
#include "updates/update_download.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::updates {

using cloudapi::kit::ManualClock;
using cloudapi::kit::ScopedClock;
using cloudapi::kit::main_runtime;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::read_file;
using testing::write_file;

constexpr const char* kList = "/api/Versions/Tavrin2/Windows-X64/Release";

// Polls in real time, apart from the manual clock, for up to 10 s. The last call after the loop
// catches a predicate that came true during the final sleep.
template <class Predicate>
bool eventually(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return predicate();
}

class AutoUpdate : public ::testing::Test {
protected:
    // Each test gets an emptied folder named after itself, so files of an earlier run cannot
    // satisfy its checks. TAVRIN_HOME must be set, as its value goes straight into a path. Running
    // version 1.1.0 is the baseline that makes 1.2.0 newer and 1.0.0 older.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        home = fs::path(std::getenv("TAVRIN_HOME")) / (std::string("auto-update-") + info->name());
        fs::remove_all(home);
        fs::create_directories(home);
        UpdateSettings settings;
        settings.base_url = server.base_url();
        settings.update_dir = home / "updates";
        settings.running_version = "1.1.0";
        settings.trusted_certificates_pem = server.certificate_pem();
        client = std::make_unique<UpdateClient>(settings);
    }

    void TearDown() override {
        // The loop uses the client and the members of this fixture, so it has to end before they
        // are destroyed. Without a started loop `ended` would stay false and the wait would run
        // its full 10 s.
        if (!started) return;
        // Emitted on the loop's executor because a cancellation signal is not thread-safe and must
        // not fire from the test thread while the loop installs its handlers.
        asio::post(executor, [this] { stop.emit(asio::cancellation_type::terminal); });
        EXPECT_TRUE(eventually([this] { return ended.load(); }));
    }

    void start() {
        started = true;
        asio::co_spawn(executor, auto_update_loop(*client),
                       asio::bind_cancellation_slot(stop.slot(), [this](std::exception_ptr) { ended = true; }));
    }

    std::size_t list_requests() { return server.requests("GET", kList).size(); }

    // Moves the clock on in steps (half-second ticks by default) while the
    // loop sleeps.
    void pump(std::chrono::milliseconds total, std::chrono::milliseconds step = 500ms) {
        // Waits for a sleeper before each step, since time moved while the loop is busy would pass
        // before it sets its next wake-up and shift the schedule. A total that is no multiple of
        // `step` is overshot. A failed ASSERT here leaves pump, not the calling test.
        for (auto done = 0ms; done < total; done += step) {
            ASSERT_TRUE(eventually([this] { return manual.sleepers() >= 1; }));
            manual.advance(step);
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(eventually([this] { return manual.sleepers() >= 1; }));
    }

    // Version `version` with one package served at /v/<version>/update.zip.
    void publish(const std::string& version, const std::string& package) {
        const std::string base = "/v/" + version;
        server.on("GET", std::string(kList) + "/" + version,
                  FakeResponse::json(200, {{"Url", server.url(base)}, {"Version", version},
                                           {"Files", {"update.zip", "CHECKSUM.SHA256"}}}));
        // The scratch file exists just to be hashed, so that the served checksum matches the
        // package. Tests can replace one of these routes afterwards to break a single part.
        write_file(home / "scratch", package);
        server.on("GET", base + "/CHECKSUM.SHA256", FakeResponse::text(200, *file_sha256(home / "scratch")));
        server.on("GET", base + "/update.zip", FakeResponse::file(package));
    }

    // Declared before `scoped`, so the clock is destroyed after the scope that refers to it.
    ManualClock manual;
    ScopedClock scoped{manual};
    FakeHttpServer server{FakeHttpServer::Options{.tls = true}};
    fs::path home;
    std::unique_ptr<UpdateClient> client;
    asio::any_io_executor executor = main_runtime().executor();
    asio::cancellation_signal stop;
    // Written by the completion handler on the runtime's side and polled by the test thread, hence
    // atomic.
    std::atomic<bool> ended{false};
    bool started = false;
};

TEST_F(AutoUpdate, WithNothingNewerTheNextCheckIsTwoHoursLater) {
    server.on("GET", kList, FakeResponse::text(200, R"([["1.1.0","d",true],["1.0.0","d",true]])"));
    start();
    pump(500ms);
    EXPECT_TRUE(eventually([this] { return list_requests() == 1; }));
    // The first check ran at 0.5 s, so the next is due at 7200.5 s. One jump leads to 7199.5 s
    // with no new request, and two half-second ticks then reach the due time.
    pump(7199s, 7199s);
    EXPECT_EQ(list_requests(), 1u);
    pump(1s);
    EXPECT_TRUE(eventually([this] { return list_requests() == 2; }));
    EXPECT_FALSE(client->latest_update());
    EXPECT_FALSE(fs::exists(home / "updates"));
}

TEST_F(AutoUpdate, ANewerVersionIsDownloadedAndReportedButInstalledOnlyWhenRequired) {
    server.on("GET", kList, FakeResponse::text(200, R"([["1.2.0","d",false]])"));
    publish("1.2.0", "package one");
    start();
    pump(500ms);
    ASSERT_TRUE(eventually([this] { return client->latest_update().has_value(); }));
    EXPECT_EQ(client->latest_update()->version, "1.2.0");
    // Read without another wait, so the version may be reported only once its package is in place.
    EXPECT_EQ(read_file(home / "updates" / "update.zip"), "package one");
    EXPECT_FALSE(fs::exists(home / "updates" / "update_files"));

    // A lower newer version is required: the highest is fetched and installed
    // (this package is no ZIP archive, so the installation fails, after
    // having begun by clearing its folder).
    server.on("GET", kList, FakeResponse::text(200, R"([["1.2.0","d",true],["1.3.0","d",false]])"));
    publish("1.3.0", "package two");
    fs::create_directories(home / "updates" / "update_files" / "old");
    pump(7200s, 7200s);
    ASSERT_TRUE(eventually([this] { return client->latest_update()->version == "1.3.0"; }));
    EXPECT_TRUE(eventually([this] { return !fs::exists(home / "updates" / "update_files" / "old"); }));
    EXPECT_EQ(read_file(home / "updates" / "update.zip"), "package two");
}

TEST_F(AutoUpdate, AFailedDownloadIsRetriedWithGrowingPauses) {
    server.on("GET", kList, FakeResponse::text(200, R"([["1.2.0","d",false]])"));
    publish("1.2.0", "package");
    // Replaces just the package route of publish; the version's details and checksum are still
    // served, so the download is what fails.
    server.on("GET", "/v/1.2.0/update.zip", FakeResponse::empty(404));
    start();
    pump(500ms);
    ASSERT_TRUE(eventually([this] { return list_requests() == 1; }));
    // Retried after 1 s (at 1.5 s), then 2 s (3.5 s), then 4 s (7.5 s).
    pump(500ms);
    EXPECT_EQ(list_requests(), 1u);
    pump(500ms);
    ASSERT_TRUE(eventually([this] { return list_requests() == 2; }));
    pump(1500ms);
    EXPECT_EQ(list_requests(), 2u);
    pump(500ms);
    ASSERT_TRUE(eventually([this] { return list_requests() == 3; }));
    pump(3500ms);
    EXPECT_EQ(list_requests(), 3u);
    // Served again: the next try succeeds and the next check waits two hours.
    server.on("GET", "/v/1.2.0/update.zip", FakeResponse::file("package"));
    pump(500ms);
    ASSERT_TRUE(eventually([this] { return client->latest_update().has_value(); }));
    // Without a success the next retry would come 8 s later, well within the 600 s that follow, so
    // an unchanged count shows that the retries have ended.
    const auto checks = list_requests();
    pump(600s, 600s);
    EXPECT_EQ(list_requests(), checks);
}

}  // namespace
}  // namespace cloudapi::updates
