// A streamed upload to apache2 behind Digest authentication: the server's
// challenge makes the client send the body again from a fresh producer,
// and what apache stored is the whole body.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "http_client/http_client.hpp"
#include "http_test_support.hpp"

namespace cloudapi {

using cloudapi::kit::Result;
using cloudapi::kit::Task;

namespace {

namespace fs = std::filesystem;
using http_client::Client;
using http_client::ClientOptions;
using http_client::HttpAuth;
using http_client::Request;
using testing::run;

// Server and client share these three values. The htdigest entry is looked up by user and realm,
// so the realm there, the one inside its hash and the AuthName in the configuration must stay
// equal, or the right password is refused too.
constexpr const char* kRealm = "tavrin digest";
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "wonder land";

// Two lowercase hex digits for each byte, so an MD5 digest becomes 32 characters, the form an
// htdigest file holds.
std::string digest_md5_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string out;
    for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

// Run as root, apache serves as www-data, which must own what it writes.
void hand_to_www_data(const fs::path& path) {
    // Without root, apache runs as the user of the test, who already owns the folders.
    if (::geteuid() != 0) return;
    const passwd* user = ::getpwnam("www-data");
    // The ASSERT macros return without a value, so this helper has to stay void.
    ASSERT_NE(user, nullptr);
    ASSERT_EQ(::chown(path.c_str(), user->pw_uid, user->pw_gid), 0) << path;
}

// apache2 with mod_dav under /dav, behind Digest authentication.
std::unique_ptr<testing::Peer> start_apache_with_digest(const fs::path& base) {
    // The share starts empty so that the PUT creates its file: mod_dav answers 201 for a new file
    // but 204 for a replaced one.
    fs::remove_all(base / "share");
    fs::create_directories(base / "share");
    fs::create_directories(base / "lock");
    hand_to_www_data(base / "share");
    hand_to_www_data(base / "lock");
    // One line of user:realm:MD5(user:realm:password). The temporary stream closes at the end of
    // the statement, so the file is complete before apache starts.
    std::ofstream(base / "htdigest") << kUser << ':' << kRealm << ':'
                                     << digest_md5_hex(fmt::format("{}:{}:{}", kUser, kRealm, kPassword)) << '\n';
    const std::uint16_t port = testing::free_port();
    const std::string b = base.string();
    std::string conf = fmt::format(
        "ServerRoot \"{b}\"\nListen 127.0.0.1:{port}\nServerName 127.0.0.1\nPidFile {b}/apache.pid\n"
        "ErrorLog {b}/error.log\nLogLevel warn\nMutex file:{b} default\nDefaultRuntimeDir {b}\n",
        fmt::arg("b", b), fmt::arg("port", port));
    // dav_fs builds on dav, so dav is loaded before it.
    for (const char* module : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_digest",
                               "dav", "dav_fs", "alias"}) {
        conf += fmt::format("LoadModule {0}_module /usr/lib/apache2/modules/mod_{0}.so\n", module);
    }
    if (::geteuid() == 0) conf += "User www-data\nGroup www-data\n";
    conf += fmt::format(
        "DavLockDB {b}/lock/DavLock\nAlias /dav {b}/share\n<Directory {b}/share>\n  Dav On\n"
        "  AuthType Digest\n  AuthName \"{realm}\"\n  AuthDigestProvider file\n  AuthUserFile {b}/htdigest\n"
        "  Require valid-user\n</Directory>\n",
        fmt::arg("b", b), fmt::arg("realm", kRealm));
    std::ofstream(base / "httpd.conf") << conf;
    // In the foreground apache stays the child process that Peer started and can end.
    return std::make_unique<testing::Peer>(
        "/usr/sbin/apache2", std::vector<std::string>{"-f", (base / "httpd.conf").string(), "-DFOREGROUND"}, port);
}

TEST(DigestApacheTest, AStreamedUploadIsSentAgainForTheChallenge) {
    const fs::path base = testing::test_folder("apache-digest");
    auto apache = start_apache_with_digest(base);
    const std::string url = fmt::format("http://127.0.0.1:{}/dav/streamed.bin", apache->port());
    auto client = Client::create(ClientOptions{});

    // Each call makes a producer with its own counter, starting again at 'a'. The counter is
    // shared, so copies of one producer continue the same sequence.
    auto producer = [] {
        auto given = std::make_shared<int>(0);
        return http_client::BodyProducer([given]() -> Task<Result<std::optional<std::string>>> {
            // An empty optional ends the body after eight chunks, 'a' to 'h': 8 * 131072 = 1048576
            // bytes, the size of whole.
            if (*given == 8) co_return std::optional<std::string>();
            co_return std::optional<std::string>(std::string(128 * 1024, static_cast<char>('a' + (*given)++)));
        });
    };
    std::string whole;
    for (int i = 0; i < 8; ++i) whole += std::string(128 * 1024, static_cast<char>('a' + i));

    http_client::StreamBody body{producer(), whole.size()};
    // This is the factory, not a producer: one that has already given chunks cannot go back to its
    // start.
    body.restart = producer;
    Request put;
    put.method = "PUT";
    put.url = url;
    put.body = std::move(body);
    put.auth = HttpAuth{HttpAuth::Scheme::Digest, kUser, kPassword};
    auto stored = run(client->send(std::move(put)));
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_EQ(stored->status(), 201);
    ASSERT_TRUE(run(stored->bytes()));

    std::ifstream on_disk(base / "share" / "streamed.bin", std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(on_disk)), std::istreambuf_iterator<char>());
    // Compared inside EXPECT_TRUE so that a failure prints the stored size, not two bodies of a
    // megabyte.
    EXPECT_TRUE(content == whole) << content.size();
}

}  // namespace
}  // namespace cloudapi
