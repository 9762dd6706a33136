// Files a WebDAV account's server holds that change, or that cannot be read
// for a while, behind the running service: what its drive, /dav and /static
// readers get.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

#include "api/api_service.hpp"
#include "support/fake_http_server.hpp"
#include "support/fuse_mounts.hpp"
#include "support/served_account.hpp"
#include "support/webdav_servers.hpp"

namespace {

using api_test::RunningService;
using cloudapi::testing::FakeHttpServer;
using cloudapi::testing::FakeRequest;
using cloudapi::testing::FakeResponse;
using cloudapi::testing::fuse_usable;
using cloudapi::testing::MountDir;
using cloudapi::testing::WebDavTestServer;

class StorageChange : public ::testing::Test {
protected:
    void SetUp() override {
        if (!api_test::python_grpc_available()) {
            GTEST_SKIP() << "Debian's python3-grpcio or protoc is missing";
        }
        if (!fuse_usable()) GTEST_SKIP() << "FUSE mounts cannot be made here";
    }
};

// Grown, shrunk, deleted and replaced on the server after the service
// listed them, each read through the drive, /dav and /static: the new
// content whole or a clean error, and the new content whole right after.
TEST_F(StorageChange, AFileChangedOnTheServerIsReadWholeOrRefusedNeverCut) {
    WebDavTestServer server(WebDavTestServer::Kind::Apache);
    RunningService service("storage_changes");
    cloudapi::testing::save_webdav_account(service.home(), server);
    service.start();
    MountDir mount(service.beside("mnt"));
    auto run = service.python("storage_changes", {{"SHARE", server.share().string()},
                                                  {"MOUNT_DIR", mount.str()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

// A file changed on the server by another client while the service holds
// its listing: a change the service's /dav is asked to make on a tag read
// before is refused, one on a tag just read is made, listed again or not.
TEST(StorageChangeValidators, AChangeOnAConditionIsJudgedByTheFileTheServerHoldsNow) {
    if (!api_test::python_grpc_available()) GTEST_SKIP() << "Debian's python3-grpcio or protoc is missing";
    WebDavTestServer server(WebDavTestServer::Kind::Apache);
    RunningService service("conditional_dav_changes");
    cloudapi::testing::save_webdav_account(service.home(), server);
    service.start();
    auto run = service.python("conditional_dav_changes", {{"SHARE", server.share().string()},
                                                          {"APACHE_PORT", std::to_string(server.port())},
                                                          {"APACHE_USER", server.user()},
                                                          {"APACHE_PASSWORD", server.password()}});
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

// A WebDAV server faked in front of one file, "/dav/busy.bin": it lists the
// file and serves it, except while the file `trouble` exists, when every GET
// of it meets `failure` (a proxy's 502 while its back end restarts, or a
// connection dropped without a reply).
class TroubledWebDav {
public:
    TroubledWebDav(std::string content, std::filesystem::path trouble, FakeResponse failure) {
        const std::string listing =
            R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)"
            R"(<D:response><D:href>/dav/</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>)"
            R"(<D:getlastmodified>Tue, 15 Dec 2026 10:00:00 GMT</D:getlastmodified></D:prop>)"
            R"(<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>)"
            R"(<D:response><D:href>/dav/busy.bin</D:href><D:propstat><D:prop><D:resourcetype/>)"
            R"(<D:getcontentlength>)" + std::to_string(content.size()) + R"(</D:getcontentlength>)"
            R"(<D:getlastmodified>Tue, 15 Dec 2026 10:00:00 GMT</D:getlastmodified></D:prop>)"
            R"(<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>)";
        server_.on("PROPFIND", "/dav/*", FakeResponse::text(207, listing, "application/xml; charset=utf-8"));
        server_.on("GET", "/dav/busy.bin",
                   [content = std::move(content), trouble = std::move(trouble), failure](const FakeRequest&) {
                       if (std::filesystem::exists(trouble)) return failure;
                       return FakeResponse::file(content);
                   });
    }
    std::string url() const { return server_.url("/dav"); }

private:
    FakeHttpServer server_;
};

struct Trouble {
    const char* name;
    FakeResponse failure;
    // The server refuses the reads outright (a 403 counts against the file):
    // the spell marks the file corrupted until the next listing.
    bool marks = false;
    friend void PrintTo(const Trouble& trouble, std::ostream* out) { *out << trouble.name; }
};

class StorageTrouble : public StorageChange, public ::testing::WithParamInterface<Trouble> {};

// While the server fails every read of the file, readers on the drive, /dav
// and /static get an error at once instead of waiting (reads wait up to
// twenty minutes here, so a wait shows); once it serves again, the file
// reads whole everywhere and is not marked corrupted (after refusals, from
// the next listing on, which says the file is sound).
TEST_P(StorageTrouble, ReadersLearnOfAnUnreadableStorageAtOnceAndReadWholeOnceItIsBack) {
    RunningService service(std::string("storage_trouble_") + GetParam().name);
    const auto trouble = service.home() / "trouble";
    TroubledWebDav server(std::string(300000, 'b'), trouble, GetParam().failure);
    cloudapi::testing::save_webdav_account_at(service.home(), server.url(), "tester", "secret");
    ::setenv("READ_FILE_TIMEOUT_SEC", "600", 1);
    service.start();
    ::unsetenv("READ_FILE_TIMEOUT_SEC");
    MountDir mount(service.beside("mnt"));
    auto run = service.python("storage_trouble", {{"TROUBLE", trouble.string()}, {"MOUNT_DIR", mount.str()},
                                                  {"SIZE", "300000"}, {"MARKS", GetParam().marks ? "1" : "0"}});
    EXPECT_EQ(run.exit_code, 0) << run.output << service.run()->output();
    EXPECT_EQ(service.stop(), 0) << service.run()->output();
}

INSTANTIATE_TEST_SUITE_P(Troubles, StorageTrouble,
                         ::testing::Values(Trouble{"BadGateway", FakeResponse::text(502, "bad gateway")},
                                           Trouble{"DroppedConnection", FakeResponse::dropped()},
                                           Trouble{"Refused", FakeResponse::text(403, "forbidden"), true}),
                         [](const ::testing::TestParamInfo<Trouble>& info) { return std::string(info.param.name); });

}  // namespace
