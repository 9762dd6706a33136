// Which listeners start: HTTPS beside HTTP when a usable certificate and key
// are configured, plain HTTP alone when TLS cannot be loaded; the web root
// fallback; the start refused before the configuration is loaded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/runtime.hpp"
#include "web_support.hpp"

namespace {

namespace fs = std::filesystem;
using test::curl;

class ListenersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pem_ = new test::TestPem(test::make_test_pem());
        dir_ = new fs::path(test::fresh_dir("listeners"));
        test::write_file(*dir_ / "wwwroot" / "index.html", "tls home");
        test::write_file(*dir_ / "cert.pem", pem_->cert);
        test::write_file(*dir_ / "key.pem", pem_->key_pkcs8);
        // Valid PEM text that holds a certificate but no key, so the file can be read and only the
        // search for a key fails.
        test::write_file(*dir_ / "no-key.pem", pem_->cert);
        // Two key blocks in one file, each of them usable alone.
        test::write_file(*dir_ / "two-keys.pem", pem_->key_pkcs8 + pem_->key_pkcs1);
    }
    // Frees only the objects in memory. The folder itself stays on disk.
    static void TearDownTestSuite() {
        delete pem_;
        delete dir_;
    }

    // An HTTPS port is set even though no certificate or key is, so a test can probe that port and
    // show that nothing serves there.
    static cloudapi::settings::WebConfig web_config() {
        cloudapi::settings::WebConfig web;
        web.www_root = (*dir_ / "wwwroot").string();
        web.http_port = test::free_port();
        web.https_port = test::free_port();
        return web;
    }

    static test::TestPem* pem_;
    static fs::path* dir_;
};
// Both pointers stay null until SetUpTestSuite fills them, so nothing is generated while the
// program loads.
test::TestPem* ListenersTest::pem_ = nullptr;
fs::path* ListenersTest::dir_ = nullptr;

TEST_F(ListenersTest, HttpsServesHttp2ByAlpnAndHttp11) {
    auto web = web_config();
    web.cert_file = (*dir_ / "cert.pem").string();
    web.key_file = (*dir_ / "key.pem").string();
    test::WebServerRun server(web);
    // Two ports times two addresses. ASSERT, because the requests below need the HTTPS listeners.
    ASSERT_EQ(server.tasks().size(), 4u);

    // -k makes curl accept the test certificate without verifying it. --http2 offers both
    // protocols in the TLS handshake, so version 2 in the reply shows that the server chose it.
    auto h2 = curl({"-k", "--http2", server.https_url("/")});
    EXPECT_EQ(h2.status, 200);
    EXPECT_EQ(h2.http_version, "2");
    EXPECT_EQ(h2.body, "tls home");
    auto h1 = curl({"-k", "--http1.1", server.https_url("/")});
    EXPECT_EQ(h1.http_version, "1.1");
    EXPECT_EQ(h1.body, "tls home");
    // The "@" makes curl read the request body from the file, and --data-binary sends its bytes
    // unchanged.
    auto frame = "@" + test::empty_grpc_frame_file().string();
    auto api = curl({"-k", "--http2", "-X", "POST", "-H", "content-type: application/grpc",
                     "--data-binary", frame, server.https_url("/tavrin.TavrinFileSrv/GetToken")});
    // Status 12 is UNIMPLEMENTED in gRPC. The request was thus answered as a gRPC call and not
    // with a page from the web root.
    EXPECT_EQ(api.header("grpc-status"), "12");

    // Every listener is printed on standard output, whatever the log levels.
    const auto printed = server.printed();
    auto port = std::to_string(web.https_port);
    // The newline ends the port number, so port 808 would not match a line about 8080.
    auto first = printed.find("https server is listening on [::]:" + port + "\n");
    auto second = printed.find("https server is listening on 0.0.0.0:" + port + "\n");
    EXPECT_NE(first, std::string::npos) << printed;
    EXPECT_NE(second, std::string::npos) << printed;
    // The [::] line comes first. npos is the largest value, so this comparison alone would also
    // pass with the second line missing, hence the two checks above it.
    EXPECT_LT(first, second);
    EXPECT_NE(printed.find("http server is listening on [::]:" + std::to_string(web.http_port)),
              std::string::npos);
}

TEST_F(ListenersTest, UnusableTlsFilesLeavePlainHttpOnly) {
    struct Case {
        // More than a label: names that begin with "key file" also get the check for the key
        // format message, so renaming a case can drop that check.
        std::string name;
        fs::path cert;
        fs::path key;
    };
    const std::vector<Case> cases = {
        {"key file without a key", *dir_ / "cert.pem", *dir_ / "no-key.pem"},
        {"key file with two keys", *dir_ / "cert.pem", *dir_ / "two-keys.pem"},
        {"missing certificate file", *dir_ / "missing-cert.pem", *dir_ / "key.pem"},
        {"missing key file", *dir_ / "cert.pem", *dir_ / "missing-key.pem"},
    };
    for (const auto& c : cases) {
        auto before = test::main_log_text();
        auto web = web_config();
        web.cert_file = c.cert.string();
        web.key_file = c.key.string();
        test::WebServerRun server(web);
        EXPECT_EQ(server.tasks().size(), 2u) << c.name;
        // The log keeps growing across servers in this process, so cutting off the earlier length
        // leaves only what this server added.
        auto log = test::main_log_text().substr(before.size());
        EXPECT_NE(log.find("error loading pem file "), std::string::npos) << c.name << log;
        EXPECT_EQ(log.find("https server is listening"), std::string::npos) << c.name;
        if (c.name.starts_with("key file")) {
            EXPECT_NE(log.find("private key format not supported"), std::string::npos) << c.name;
        }
        // The key never reaches the log.
        EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos) << c.name;
        EXPECT_EQ(curl({server.http_url("/")}).body, "tls home") << c.name;
        auto https = curl({"-k", server.https_url("/")});
        // curl exits with a nonzero code when it gets no connection, as expected on a port without
        // a listener.
        EXPECT_NE(https.exit_code, 0) << c.name;
    }
}

TEST_F(ListenersTest, OnlyOneOfCertificateAndKeyMeansNoHttpsAndNoMessage) {
    for (bool with_cert : {true, false}) {
        auto before = test::main_log_text();
        auto web = web_config();
        if (with_cert) {
            web.cert_file = (*dir_ / "cert.pem").string();
        } else {
            web.key_file = (*dir_ / "key.pem").string();
        }
        test::WebServerRun server(web);
        EXPECT_EQ(server.tasks().size(), 2u);
        auto log = test::main_log_text().substr(before.size());
        // "pem" would also match the configured file name, such as cert.pem, so the log must not
        // even mention the path.
        EXPECT_EQ(log.find("pem"), std::string::npos) << log;
        EXPECT_EQ(log.find("https"), std::string::npos) << log;
        EXPECT_EQ(server.printed().find("https"), std::string::npos) << server.printed();
    }
}

TEST_F(ListenersTest, MissingWebRootFallsBackBesideTheExecutable) {
    auto before = test::main_log_text();
    auto web = web_config();
    web.www_root = (*dir_ / "no-such-root").string();
    test::WebServerRun server(web);
    auto log = test::main_log_text().substr(before.size());
    // /proc/self/exe links to the running program. The server runs inside the test, so the
    // fallback lies beside the test executable.
    auto expected = (fs::read_symlink("/proc/self/exe").parent_path() / "wwwroot").string();
    EXPECT_NE(log.find("starting web server, wwwroot:\"" + expected + "\""), std::string::npos)
        << log;
}

TEST_F(ListenersTest, ConfiguredWebRootIsLogged) {
    auto before = test::main_log_text();
    auto web = web_config();
    test::WebServerRun server(web);
    auto log = test::main_log_text().substr(before.size());
    // The closing quote makes the path match in full and not as the start of a longer one.
    EXPECT_NE(log.find("starting web server, wwwroot:\"" + web.www_root + "\""), std::string::npos)
        << log;
}

TEST_F(ListenersTest, HeldPortEndsThatListenerWithAnIoError) {
    auto web = web_config();
    // A server on the same port holds both addresses.
    test::WebServerRun holder(web);
    // Construction succeeds although the port is taken. The failure shows only in the results of
    // the listener tasks.
    test::WebServerRun second(web);
    ASSERT_EQ(second.tasks().size(), 2u);
    for (auto& task : second.tasks()) {
        auto outcome = cloudapi::kit::block_on(task.join());
        // There are two layers: the outer result tells whether the task could be joined, the inner
        // one is what the listener returned. The error is expected in the inner one.
        ASSERT_TRUE(outcome.has_value());
        ASSERT_FALSE(outcome->has_value());
        EXPECT_EQ(outcome->error().kind(), cloudapi::kit::ErrorKind::Io);
    }
    // The failed second server must not have disturbed the one that holds the port.
    EXPECT_EQ(curl({holder.http_url("/")}).body, "tls home");
}

TEST(StartWebServerTest, RefusedBeforeTheConfigurationIsLoaded) {
    // The object only gets a path here. Nothing loads it, which is the state under test.
    cloudapi::settings::ConfigFile config(test::fresh_dir("unloaded") / "config.toml");
    cloudapi::web::WebHandlers handlers;
    auto started = cloudapi::kit::block_on(cloudapi::web::start_web_server(config, std::move(handlers)));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind(), cloudapi::kit::ErrorKind::GeneralFailure);
    EXPECT_EQ(started.error().message(), "config not loaded");
}

}  // namespace
