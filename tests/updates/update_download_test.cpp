// The update client against a fake HTTPS update service on 127.0.0.1: the
// version requests, and downloads with resumes, range answers, checksums
// and names that must not reach the disk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "transfers/status_watch.hpp"
#include "support/failing_listing_mount.hpp"
#include "support/fake_http_server.hpp"
#include "support/fuse_mounts.hpp"
#include "support/text_files.hpp"
#include "settings/system_settings.hpp"
#include "updates/update_client.hpp"
#include "updates/update_download.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::updates {

using cloudapi::kit::ErrorKind;
using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::block_on;
using cloudapi::settings::SystemSettings;
using cloudapi::settings::UpdateChannel;
using cloudapi::settings::update_system_settings;
using cloudapi::transfers::StatusUpdate;
using cloudapi::transfers::UpdateStatus;
using cloudapi::transfers::current_status;
using cloudapi::transfers::subscribe_status_watch;

namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::read_file;
using testing::write_file;

// The client sends this value as the x-apikey header, and the version request test compares each
// recorded request with it.
constexpr const char* kKey = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

// Blocks until the coroutine has finished, so the tests can call the asynchronous client in a
// straight line and look at the disk afterwards.
template <class T>
T run(Task<T> task) {
    return block_on(std::move(task));
}

// Hashes by way of a real file, since file_sha256 takes a path. The scratch file is removed again,
// and a failed hash gives an empty string instead of a digest.
std::string sha256_of(const std::string& content, const fs::path& scratch) {
    write_file(scratch, content);
    auto digest = file_sha256(scratch);
    fs::remove(scratch);
    return digest ? *digest : "";
}

// Each test gets its own home folder, a fresh server and a client pointed at both. The server is
// declared before the client, so it exists when SetUp asks for its address and outlives the client
// when the members are destroyed in reverse order.
class UpdateService : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // TAVRIN_HOME has to be set before the tests run, because a path cannot be built from a
        // null pointer. The test name in the folder keeps tests from meeting each other's files.
        home = fs::path(std::getenv("TAVRIN_HOME")) / (std::string("update-") + info->name());
        // A folder left by an earlier run would bring finished or partial downloads along and
        // change which requests are made.
        fs::remove_all(home);
        fs::create_directories(home);
        UpdateSettings settings;
        settings.base_url = server.base_url();
        settings.api_key = kKey;
        settings.update_dir = home / "updates";
        settings.running_version = "1.1.0";
        // The fake service uses its own certificate, which the client has to be given for the TLS
        // connection to succeed.
        settings.trusted_certificates_pem = server.certificate_pem();
        client = std::make_unique<UpdateClient>(settings);
    }

    void TearDown() override {
        // The channel is a system setting and not part of the client, so it outlives the fixture.
        // Without the reset, a test run after the Beta one would ask for Beta paths while publish
        // answers under Release.
        update_system_settings([](SystemSettings& s) { s.update_channel = UpdateChannel::Release; });
    }

    // A version "2.0.0" whose files the service serves from /files/.
    void publish(const std::vector<std::string>& names, const std::string& checksum_text) {
        // Starts as an explicit array, so that an empty list of names is sent as [] and not as
        // null.
        nlohmann::json files = nlohmann::json::array();
        for (const auto& name : names) files.push_back(name);
        server.on("GET", "/api/Versions/Tavrin2/Windows-X64/Release/2.0.0",
                  FakeResponse::json(200, {{"Url", server.url("/files")}, {"Version", "2.0.0"}, {"Files", files}}));
        for (const auto& name : names) {
            // Only checksum files are answered here. A test that expects a package to be fetched
            // registers that answer itself, which lets it choose ranges and status codes.
            if (is_checksum_name(name)) server.on("GET", "/files/" + name, FakeResponse::text(200, checksum_text));
        }
    }

    // The scratch file lies beside the updates folder and not in it, because a download clears
    // foreign files out of that folder.
    std::string digest(const std::string& content) { return sha256_of(content, home / "scratch"); }

    // TLS is needed because the Url in the version details is built from this server's address,
    // and details whose Url is not https are refused.
    FakeHttpServer server{FakeHttpServer::Options{.tls = true}};
    fs::path home;
    std::unique_ptr<UpdateClient> client;
};

TEST_F(UpdateService, VersionRequestsCarryTheChannelTheClientAndTheKey) {
    // The list arrives with status 500, and the check below must still succeed: the body is read
    // whatever the status says.
    server.on("GET", "/api/Versions/Tavrin2/Windows-X64/Beta",
              FakeResponse::text(500, R"([{"Version":"1.2.0","ActivateDate":"d","Status":false}])"));
    server.on("GET", "/api/Versions/Tavrin2/Windows-X64/Beta/1.2.0",
              FakeResponse::json(200, {{"Url", "https://h/v"}, {"Version", "1.2.0"}, {"Files", {"a.zip"}}}));
    update_system_settings([](SystemSettings& s) { s.update_channel = UpdateChannel::Beta; });
    // Empty until a check has run. check_for_update leaves what it found in the client, where
    // latest_update reads it.
    EXPECT_FALSE(client->latest_update());
    ASSERT_TRUE(run(check_for_update(*client)));
    ASSERT_TRUE(client->latest_update());
    EXPECT_EQ(client->latest_update()->version, "1.2.0");

    const auto requests = server.requests();
    // One request for the list and one for the details of 1.2.0, which is asked for because it is
    // newer than the running 1.1.0.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("x-apikey"), kKey);
        EXPECT_EQ(request.query, (testing::FakeFields{{"client", "Windows-X64-1.1.0"}, {"clientVersion", "1.1.0"}}));
    }

    // Without an address nothing is sent.
    UpdateSettings none;
    // base_url stays unset here. The count of two requests below shows that the call ended before
    // reaching the server.
    none.running_version = "1.1.0";
    UpdateClient alone(none);
    EXPECT_EQ(run(alone.check_update_version()).error().kind(), ErrorKind::Unsupported);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(UpdateService, RedirectsAreFollowedOverHttpsOnly) {
    // The target is a bare path, so it has to be resolved against the address of the first request
    // and stays on https.
    server.on("GET", "/api/Versions/Tavrin2/Windows-X64/Release", FakeResponse::redirect(302, "/moved"));
    server.on("GET", "/moved", FakeResponse::text(200, "[]"));
    EXPECT_EQ(run(client->check_update_version()), std::vector<VersionItem>{});
    // Registering the path again replaces its answer. The first hop is still https and only the
    // second leaves it, so each hop has to be checked, not just the first.
    server.on("GET", "/moved", FakeResponse::redirect(302, "http://127.0.0.1:9/list"));
    const auto refused = run(client->check_update_version());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::PermissionDenied);
}

TEST_F(UpdateService, AVerifiedDownloadReplacesForeignFilesAndResumes) {
    const std::string package(300000, 'p');
    const std::string notes = "notes";
    // ReadMe.TXT is listed but is no payload name, so it must be neither requested nor written.
    publish({"CHECKSUM.SHA256", "ReadMe.TXT", "update.zip"}, digest(package) + "  update.zip\n");
    server.on("GET", "/files/update.zip", FakeResponse::file(package));
    // Not in the published list, so the download has to delete it. The update_files folder made
    // next is not listed either and must survive.
    write_file(home / "updates" / "old.zip", "old");
    fs::create_directories(home / "updates" / "update_files");
    // Half of the package from an earlier attempt.
    write_file(home / "updates" / "update.zip.tmp", package.substr(0, 1000));
    auto status = subscribe_status_watch();

    // The result counts the payload files in place: one of the three listed names. The repeated
    // call below also gives 1 although it fetches nothing.
    EXPECT_EQ(run(download_update(*client, "2.0.0")), 1u);
    EXPECT_EQ(read_file(home / "updates" / "update.zip"), package);
    EXPECT_FALSE(fs::exists(home / "updates" / "update.zip.tmp"));
    EXPECT_FALSE(fs::exists(home / "updates" / "old.zip"));
    EXPECT_FALSE(fs::exists(home / "updates" / "ReadMe.TXT"));
    EXPECT_TRUE(fs::exists(home / "updates" / "update_files"));
    const auto fetched = server.requests("GET", "/files/update.zip");
    ASSERT_EQ(fetched.size(), 1u);
    // The partial file holds 1000 bytes, numbered 0 to 999, so the request continues at byte 1000.
    // The comparison with the whole package above proves that the two pieces were joined
    // correctly.
    EXPECT_EQ(fetched[0].header("range"), "bytes=1000-");
    EXPECT_TRUE(server.requests("GET", "/files/ReadMe.TXT").empty());
    EXPECT_EQ(current_status(), StatusUpdate(UpdateStatus{"2.0.0", std::nullopt, 2}));

    // Present and right: nothing fetched again. Present and wrong: fetched anew.
    EXPECT_EQ(run(download_update(*client, "2.0.0")), 1u);
    EXPECT_EQ(server.requests("GET", "/files/update.zip").size(), 1u);
    write_file(home / "updates" / "update.zip", "tampered");
    EXPECT_EQ(run(download_update(*client, "2.0.0")), 1u);
    EXPECT_EQ(read_file(home / "updates" / "update.zip"), package);
    // The wrong update.zip is no partial download: only a .tmp file is resumed, and none is left,
    // so the range starts at 0.
    EXPECT_EQ(server.requests("GET", "/files/update.zip").back().header("range"), "bytes=0-");
}

// The update folder failing half-way through its listing (a read error of
// the disk): the download fails with that error instead of throwing.
TEST_F(UpdateService, AFolderListingThatFailsHalfWayIsAnError) {
    if (!testing::fuse_usable()) GTEST_SKIP() << "FUSE mounts cannot be made here";
    const testing::FailingListingMount mount(home / "updates", {"old.zip", "ReadMe.TXT"});
    publish({"CHECKSUM.SHA256", "update.zip"}, "0  update.zip\n");
    // Starts as a success on purpose. If the call threw, the assignment would not happen and the
    // ASSERT_FALSE below would fail as well.
    Result<std::uint64_t> result = 0;
    EXPECT_NO_THROW(result = run(download_update(*client, "2.0.0")));
    ASSERT_FALSE(result);
    // The text has to name the folder, which ties the failure to the listing. The published
    // checksum is no valid digest and the package has no answer, so a run that got past the
    // listing would fail with another error.
    EXPECT_NE(result.error().display().find("read " + (home / "updates").string()), std::string::npos)
        << result.error().display();
}

TEST_F(UpdateService, RangeAnswersAreCheckedBeforeAnythingIsKept) {
    const std::string package = "the package bytes";
    // A bare digest without a name is enough because there is only one payload file. The checksum
    // file is listed last and in lower case, so neither its place nor its case may matter.
    publish({"update.zip", "checksum.sha256"}, digest(package) + "\n");
    const fs::path partial = home / "updates" / "update.zip.tmp";

    // 416 with the whole file already there: checked, then named.
    server.on("GET", "/files/update.zip", FakeResponse::empty(416));
    // All 17 bytes are there, so the request asks for what follows byte 16 and the server has
    // nothing to send.
    write_file(partial, package);
    EXPECT_EQ(run(download_update(*client, "2.0.0")), 1u);
    EXPECT_EQ(read_file(home / "updates" / "update.zip"), package);

    // 416 over a wrong partial file: deleted and fetched from the start.
    fs::remove(home / "updates" / "update.zip");
    // These 24 bytes are more than the 17 of the package. The first request asks from byte 24,
    // gets 416, and the digest then shows that the partial file is wrong.
    write_file(partial, "wrong bytes, long enough");
    server.on("GET", "/files/update.zip", [package](const FakeRequest& request) {
        if (request.header("range") != "bytes=0-") return FakeResponse::empty(416);
        return FakeResponse::text(200, package);
    });
    EXPECT_EQ(run(download_update(*client, "2.0.0")), 1u);
    EXPECT_EQ(read_file(home / "updates" / "update.zip"), package);

    // A 200 to a range request carries the whole file: it replaces the partial one.
    fs::remove(home / "updates" / "update.zip");
    // Eight bytes are on disk, so the request starts at 8. Appending the 200 body to them would
    // give 25 bytes instead of 17. The finished file was removed first, since a matching one would
    // prevent the request.
    write_file(partial, "the pack");
    server.on("GET", "/files/update.zip", FakeResponse::text(200, package));
    EXPECT_EQ(run(download_update(*client, "2.0.0")), 1u);
    EXPECT_EQ(read_file(home / "updates" / "update.zip"), package);

    // A 206 that starts elsewhere than asked is refused.
    fs::remove(home / "updates" / "update.zip");
    write_file(partial, "the pack");
    // The request asks from byte 8 but this answer declares bytes 0 to 16, so appending it would
    // repeat the start of the file.
    server.on("GET", "/files/update.zip",
              FakeResponse::text(206, package).with_header("Content-Range", "bytes 0-16/17"));
    EXPECT_EQ(run(download_update(*client, "2.0.0")).error().kind(), ErrorKind::InvalidData);
    EXPECT_FALSE(fs::exists(home / "updates" / "update.zip"));
}

TEST_F(UpdateService, NothingUnverifiedIsKept) {
    const std::string one = "first file";
    const std::string two = "second file";
    server.on("GET", "/files/one.zip", FakeResponse::file(one));
    server.on("GET", "/files/two.zip", FakeResponse::file(two));
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::string checksum;
        bool checksum_served;
        bool ok;
    };
    const std::vector<Case> cases{
        {"no checksum file listed", {"one.zip"}, "", true, false},
        {"checksum file missing", {"one.zip", "CHECKSUM.SHA256"}, digest(one), false, false},
        {"wrong digest", {"one.zip", "CHECKSUM.SHA256"}, digest(two), true, false},
        {"upper-case digest", {"one.zip", "CHECKSUM.SHA256"}, "", true, false},
        {"one bare digest for two files", {"one.zip", "two.zip", "CHECKSUM.SHA256"}, digest(one), true, false},
        {"a digest for each of two files", {"one.zip", "two.zip", "CHECKSUM.SHA256"},
         digest(one) + "  one.zip\n" + digest(two) + "  two.zip\n", true, true},
    };
    // Taken by copy because the upper-case case fills in its checksum here.
    for (auto c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home / "updates");
        if (std::string(c.what) == "upper-case digest") {
            c.checksum = digest(one);
            // toupper is undefined for negative values, hence the detour through unsigned char.
            // Digits stay as they are.
            for (auto& ch : c.checksum) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        publish(c.names, c.checksum);
        // Has to come after publish, whose answer for the same path it replaces.
        if (!c.checksum_served) server.on("GET", "/files/CHECKSUM.SHA256", FakeResponse::empty(404));
        const auto downloaded = run(download_update(*client, "2.0.0"));
        EXPECT_EQ(downloaded.has_value(), c.ok);
        // The file appears under its final name only in the case that verifies. The check after it
        // covers the other way to leave unverified bytes behind, the .tmp file.
        EXPECT_EQ(fs::exists(home / "updates" / "one.zip"), c.ok);
        EXPECT_FALSE(fs::exists(home / "updates" / "one.zip.tmp"));
    }

    // A name that is not one path component: refused before any write.
    fs::remove_all(home / "updates");
    server.on("GET", "/api/Versions/Tavrin2/Windows-X64/Release/2.0.0",
              FakeResponse::json(200, {{"Url", server.url("/files")}, {"Version", "2.0.0"},
                                       {"Files", {"../escape.zip", "CHECKSUM.SHA256"}}}));
    EXPECT_EQ(run(download_update(*client, "2.0.0")).error().kind(), ErrorKind::InvalidData);
    // Not even the folder may have been created. Joined to the updates folder, the name would have
    // landed in home as escape.zip, which is checked next.
    EXPECT_FALSE(fs::exists(home / "updates"));
    EXPECT_FALSE(fs::exists(home / "escape.zip"));
}

}  // namespace
}  // namespace cloudapi::updates
