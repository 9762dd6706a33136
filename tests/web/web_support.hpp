// Helpers of the web server tests: folders, PEM files made by openssl, free
// ports, curl runs and a web server started on loopback for one test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/config.hpp"
#include "web/web_server.hpp"

namespace test {

namespace fs = std::filesystem;

// An empty folder named `name` under the test binary's data folder.
fs::path fresh_dir(const std::string& name);
void write_file(const fs::path& path, std::string_view content);
std::string read_file(const fs::path& path);

// A file holding one gRPC frame with an empty message, as a request body for
// curl's --data-binary @file.
fs::path empty_grpc_frame_file();

struct ProgramRun {
    int exit_code = -1;
    std::string out;
};
// Runs a program (looked up on PATH) and collects its standard output.
ProgramRun run_program(const std::vector<std::string>& args);

// Keys and certificates made by the openssl command: an RSA key in PKCS#8
// and PKCS#1 form with its certificate, a P-256 key in SEC1 form with its
// certificate, and the RSA key encrypted (PKCS#8 "ENCRYPTED PRIVATE KEY").
struct TestPem {
    std::string cert;
    std::string key_pkcs8;
    std::string key_pkcs1;
    std::string ec_cert;
    std::string ec_key_sec1;
    std::string encrypted_key;
};
TestPem make_test_pem();

// A port that is free on both "[::]" and "0.0.0.0" at the time of the call.
std::uint16_t free_port();

struct CurlResult {
    int exit_code = -1;
    int status = 0;
    std::string http_version;  // "1.1" or "2"
    std::string headers;       // the raw header block(s)
    std::string body;

    // The value of the last response's header, name without case.
    std::optional<std::string> header(std::string_view name) const;
};
// curl -s with the given options and URL; the body is kept whole.
CurlResult curl(const std::vector<std::string>& args);

// The web server of one test: started from a config, stopped at the end.
class WebServerRun {
public:
    explicit WebServerRun(cloudapi::settings::WebConfig web, cloudapi::web::WebHandlers handlers = {});
    ~WebServerRun();
    WebServerRun(const WebServerRun&) = delete;
    WebServerRun& operator=(const WebServerRun&) = delete;

    std::vector<cloudapi::web::ListenerTask>& tasks() { return tasks_; }
    // What the start printed on standard output.
    const std::string& printed() const { return printed_; }
    std::string http_url(std::string_view path) const;
    std::string https_url(std::string_view path) const;

private:
    cloudapi::settings::WebConfig web_;
    std::vector<cloudapi::web::ListenerTask> tasks_;
    std::string printed_;
};

// The lines of today's main log file, written out first.
std::string main_log_text();

}  // namespace test
