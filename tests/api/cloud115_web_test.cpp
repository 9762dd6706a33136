// A saved 115 web account through the real executable: the cipher constants
// are handed to the process in the file CLOUD115_CIPHER_FILE, the pro API
// host is a fake that reads our enciphered requests, and the directory
// cache holds the account's folder as an earlier run left it. A file streams
// byte for byte with the session cookie on every range request; the
// retired operations and both sign-ins answer the removal error without
// calling any fake. Where FUSE mounts can be made, cat through a mount reads
// the same bytes and mkdir, mv and rm there fail.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "storages/api115/cloud115_api.hpp"
#include "api/api_service.hpp"
#include "api/scoped_env.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "support/fake_115web.hpp"
#include "support/fuse_mounts.hpp"
#include "support/seeded_listing.hpp"
#include "support/served_account.hpp"
#include "support/text_files.hpp"
#include "kit/runtime.hpp"

namespace {

using cloudapi::vfs::entry::EntryData;
using cloudapi::vfs::entry::FileType;

using api_test::RunningService;
using api_test::ScopedEnv;
using namespace cloudapi;
using cloudapi::testing::Fake115ProApi;
using cloudapi::testing::FakeHttpServer;
using cloudapi::testing::FakeRequest;
using cloudapi::testing::FakeResponse;

// Bytes that show a read from a wrong offset. They begin 5, 18, 31 and repeat only after 251
// bytes, because 13 and 251 share no factor; a shifted range therefore differs unless the shift is
// a multiple of 251.
std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 13 + 5) % 251);
    return out;
}

std::shared_ptr<cloudapi::storages::api115::Cloud115API> saved_account() {
    return cloudapi::testing::cookie_session_account({{"CID", "a1b2"}, {"UID", "4242_A1_9"}, {"SEID", "c3d4"}, {"KID", "e5"}}, nullptr);
}

// The listing of "/115" (hello.bin and the folder sub) as the directory
// cache stored it.
void seed_listing(const std::filesystem::path& home, const std::string& uid, std::uint64_t size) {
    // The size passed in must be the length of the content that the file host serves, since the
    // listing is where the file's size is seeded.
    EntryData file;
    file.id = "f1";
    file.name = file.original_name = "hello.bin";
    file.api_name = "115";
    file.api_user = uid;
    // The pick code of the file. The fake pro API's answer is keyed by the same text, and the
    // deciphered requests must carry it, so the three places have to change together.
    file.custom_data = "pc-e2e";
    file.size = size;
    file.create_time = file.access_time = file.write_time = 1700000000;
    file.file_type = static_cast<std::int64_t>(FileType::RegularFile);
    EntryData folder = file;
    folder.id = "d1";
    folder.name = folder.original_name = "sub";
    // The copy brought the file's pick code along; a folder has none, so it is cleared.
    folder.custom_data.reset();
    folder.size = 0;
    folder.file_type = static_cast<std::int64_t>(FileType::Directory);
    cloudapi::testing::seed_cached_listing(home, "/115", {file, folder});
}

TEST(Cloud115WebApi, ASavedAccountStreamsItsFilesAndRefusesEverythingElse) {
    if (!api_test::python_grpc_available()) GTEST_SKIP() << "python3-grpcio is missing";
    const std::string content = pattern(300000);
    FakeHttpServer files;
    files.on("GET", "/data/hello.bin", FakeResponse::file(content));
    Fake115ProApi pro(cloudapi::testing::make_cloud115_test_cipher());
    // The t parameter of the download link lies one hour ahead, so that time doesn't pass while
    // the test runs.
    const std::string expiry = std::to_string(cloudapi::storages::current_unix_seconds() + 3600);
    pro.set_answer("pc-e2e", {{"f1", {{"url", {{"url", files.url("/data/hello.bin?t=" + expiry)}}}}}});
    // Wraps the normal reply to add a cookie to the answer that gives the link. The file host must
    // then see that cookie next to the session's own, which shows that it was carried from one
    // host to the other.
    pro.set_script([&pro](const std::optional<cloudapi::testing::DecipheredRequest>& request) {
        return pro.default_reply(request).with_header("Set-Cookie", "dl=xyz; Path=/");
    });
    // The QR-code sign-in's hosts: scanned and confirmed at once.
    FakeHttpServer qr, passport, membership;
    // These hosts would let a whole sign-in succeed, so a refusal seen by the script can't be put
    // down to a host that failed to answer.
    qr.on("GET", "/api/1.0/{app}/1.0/token",
          FakeResponse::json(200, {{"state", 1}, {"data", {{"uid", "q1"}, {"time", 1}, {"sign", "s"}}}}));
    qr.on("GET", "/get/status/", FakeResponse::json(200, {{"state", 1}, {"data", {{"status", 1}}}}));
    passport.on("POST", "/app/1.0/{app}/1.0/login/qrcode", [](const FakeRequest&) {
        return FakeResponse::json(200, {{"state", 1}, {"data", {{"user_id", 8}, {"user_name", "bo"}}}})
            .with_header("Set-Cookie", "CID=0a; Path=/")
            .with_header("Set-Cookie", "UID=8_A1_1; Path=/")
            .with_header("Set-Cookie", "SEID=0b; Path=/");
    });
    membership.on("GET", "/", FakeResponse::text(200, "ok"));

    RunningService service("cloud115-web");
    const auto cipher_file = service.home() / "cipher.json";
    // The file is written from the constants of the fake's own cipher. With other constants the
    // fake couldn't decipher what the service sends.
    cloudapi::testing::write_file(cipher_file, cloudapi::testing::cloud115_cipher_file_text(pro.cipher().constants));
    // The addresses and the cipher file must be in the environment before service.start(), as the
    // process takes its environment when it is started.
    ScopedEnv cipher_env("CLOUD115_CIPHER_FILE", cipher_file.string());
    ScopedEnv pro_env("CLOUD115_PROAPI_URL", pro.server().base_url());
    ScopedEnv qr_env("CLOUD115_QRCODE_URL", qr.base_url());
    ScopedEnv passport_env("CLOUD115_PASSPORT_URL", passport.base_url());
    ScopedEnv membership_env("CLOUD115_MEMBERSHIP_URL", membership.base_url());
    cloudapi::testing::write_file(service.home() / "systemsettings.json",
                                  R"({"dir_cache_persistence": true, "dir_cache_ttl_secs": 86400, "max_preprocess_tasks": 2, "max_process_tasks": 2})");
    const auto account = saved_account();
    cloudapi::testing::save_accounts(service.home(), {{account, "/115"}});
    seed_listing(service.home(), account->uid(), content.size());

    service.start();
    const std::map<std::string, std::string> env{{"SIZE", std::to_string(content.size())},
                                                 {"QR_BASE", qr.base_url()}};
    // Returns a copy of the shared variables for each phase, so nothing set for one script run is
    // left over for the next.
    auto env_of = [&env](const char* phase) {
        auto with = env;
        with["PHASE"] = phase;
        return with;
    };
    const auto read = service.python("cloud115_web", env_of("read"));
    EXPECT_EQ(read.exit_code, 0) << read.output << "\nservice:\n" << service.run()->output();

    // The loop after this would pass on an empty list, so it is first made sure that the pro API
    // was asked at all.
    EXPECT_FALSE(pro.payloads().empty());
    for (const auto& payload : pro.payloads()) EXPECT_EQ(payload, R"({"pickcode":"pc-e2e"})");
    const auto reads = files.requests("GET", "/data/hello.bin");
    ASSERT_FALSE(reads.empty());
    for (const auto& request : reads) {
        // The expected header is the session cookie, a semicolon, the Set-Cookie value exactly as
        // sent with its Path attribute, and a closing semicolon. It is checked on every recorded
        // read, not just the first.
        EXPECT_EQ(request.header("cookie"), account->cookie_string() + ";dl=xyz; Path=/;");
    }

    // Counts taken after the read phase, so the comparison below covers the refusals alone:
    // neither the pro API nor the file host may get one more request.
    const std::size_t pro_calls = pro.server().requests().size();
    const std::size_t file_calls = files.requests().size();
    const auto refused = service.python("cloud115_web", env_of("refusals"));
    EXPECT_EQ(refused.exit_code, 0) << refused.output << "\nservice:\n" << service.run()->output();
    EXPECT_EQ(pro.server().requests().size(), pro_calls);
    EXPECT_EQ(files.requests().size(), file_calls);

    if (cloudapi::testing::fuse_usable()) {
        cloudapi::testing::MountDir mount(service.beside("mnt"));
        auto mount_env = [&](const char* phase) {
            auto with = env_of(phase);
            with["MOUNT_DIR"] = mount.str();
            return with;
        };
        // The reads made over the API are dropped here. Otherwise they would satisfy the check
        // below even if cat had never reached the file host.
        files.clear_requests();
        const auto cat = service.python("cloud115_web", mount_env("mount-read"));
        EXPECT_EQ(cat.exit_code, 0) << cat.output << "\nservice:\n" << service.run()->output();
        const auto mounted_reads = files.requests("GET", "/data/hello.bin");
        EXPECT_FALSE(mounted_reads.empty());
        for (const auto& request : mounted_reads) {
            EXPECT_EQ(request.header("cookie"), account->cookie_string() + ";dl=xyz; Path=/;");
        }
        // A new baseline after cat, which may have called both hosts. The changes tried through
        // the mount must fail without adding a request to either.
        const std::size_t pro_before = pro.server().requests().size();
        const std::size_t files_before = files.requests().size();
        const auto changes = service.python("cloud115_web", mount_env("mount-changes"));
        EXPECT_EQ(changes.exit_code, 0) << changes.output << "\nservice:\n" << service.run()->output();
        EXPECT_EQ(pro.server().requests().size(), pro_before);
        EXPECT_EQ(files.requests().size(), files_before);
    }
    // The service must still shut down with exit code 0 after the refused operations; by now the
    // block's MountDir is gone.
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
