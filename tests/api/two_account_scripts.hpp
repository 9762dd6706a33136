// A test run against either of two accounts of one service, a WebDAV
// account (apache2) and a local-folder account, whose checks are python
// scripts told the account's tree folder and the folder that stores it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "api/api_service.hpp"
#include "support/webdav_servers.hpp"

namespace api_test {

enum class Account { WebDav, LocalFolder };

inline std::string account_name(const ::testing::TestParamInfo<Account>& info) {
    return info.param == Account::WebDav ? "WebDavAccount" : "LocalFolderAccount";
}

class TwoAccountScripts : public ::testing::TestWithParam<Account> {
protected:
    void SetUp() override {
        if (!python_grpc_available()) GTEST_SKIP() << "python3-grpcio or protoc is missing";
        using cloudapi::testing::WebDavTestServer;
        server_ = std::make_unique<WebDavTestServer>(WebDavTestServer::Kind::Apache);
    }

    // The script's account and the folder that stores its files.
    std::map<std::string, std::string> account_env() const {
        if (GetParam() == Account::WebDav) return {{"ACCOUNT", "/dav"}, {"STORAGE", server_->share().string()}};
        return {{"ACCOUNT", "/local"}, {"STORAGE", local_root_.string()}};
    }

    void expect_script(RunningService& service, const std::string& script,
                       std::map<std::string, std::string> env) const {
        for (auto& [key, value] : account_env()) env.emplace(key, value);
        const ScriptRun run = service.python(script, env);
        EXPECT_EQ(run.exit_code, 0) << script << "\n" << run.output << "\nservice:\n" << service.run()->output();
    }

    std::unique_ptr<cloudapi::testing::WebDavTestServer> server_;
    std::filesystem::path local_root_;
};

}  // namespace api_test
