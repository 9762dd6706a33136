// Copies through the real executable whose client gives up half-way, on a
// local-folder account and on a WebDAV account (apache2): once begun, a
// copy runs to its end, so its destination holds none of it or all of it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "api/api_service.hpp"
#include "api/two_account_scripts.hpp"
#include "support/normal_user.hpp"
#include "support/served_account.hpp"
#include "support/shell_command.hpp"
#include "support/text_files.hpp"
#include "support/webdav_servers.hpp"

namespace api_test {
namespace {

using cloudapi::testing::WebDavTestServer;

// The bytes of the source folder's file `index`, as cancelled_copies.py
// expects them.
std::string source_content(int index) {
    std::string bytes(2048 + index, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((index * 7 + i * 13) % 251);
    return bytes;
}

std::string source_name(int index) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.bin", index);
    return name;
}

class CopyToItsEnd : public TwoAccountScripts {
protected:

    // A service with both accounts, whose account of the test holds the
    // folder "src" of `count` files.
    std::unique_ptr<RunningService> make_service(const std::string& name, int count) {
        auto service = std::make_unique<RunningService>(name);
        local_root_ = service->home() / "local-share";
        std::filesystem::create_directories(local_root_ / "src");
        cloudapi::testing::save_webdav_and_local_accounts(service->home(), *server_, local_root_);
        cloudapi::testing::write_system_settings(service->home(), "\"upload_delay_secs\": 0");
        if (GetParam() == Account::WebDav) server_->make_folder("src");
        for (int i = 0; i < count; ++i) {
            if (GetParam() == Account::WebDav) {
                server_->write_file("src/" + source_name(i), source_content(i));
            } else {
                cloudapi::testing::write_file(local_root_ / "src" / source_name(i), source_content(i));
            }
        }
        return service;
    }

    // A file of the account's storage, made as the storage's own.
    void put_stored(const std::string& relative, const std::string& content) const {
        if (GetParam() == Account::WebDav) {
            std::filesystem::path folder;
            for (const auto& part : std::filesystem::path(relative).parent_path()) {
                folder /= part;
                server_->make_folder(folder.string());
            }
            server_->write_file(relative, content);
        } else {
            cloudapi::testing::write_file(local_root_ / relative, content);
        }
    }
    std::filesystem::path stored() const {
        return GetParam() == Account::WebDav ? server_->share() : local_root_;
    }
    std::string tree() const { return GetParam() == Account::WebDav ? "/dav" : "/local"; }

    // A /dav request of `service` through curl: the HTTP status (0 for no
    // answer).
    static int dav(const RunningService& service, const std::string& method, const std::string& path,
                   const std::string& headers = "") {
        std::string token = cloudapi::testing::read_file(service.home() / "device_token.txt");
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
        const std::string base = "http://127.0.0.1:" + std::to_string(service.port()) + "/dav";
        const auto [status, out] = cloudapi::testing::shell_with_timeout(
            "curl -s -g -o /dev/null -w '%{http_code}' -u 'user:" + token + "' -X " + method + " " + headers +
            " '" + base + path + "'");
        return status == 0 ? std::atoi(out.c_str()) : 0;
    }
    static std::string destination(const RunningService& service, const std::string& path) {
        return "-H 'Destination: http://127.0.0.1:" + std::to_string(service.port()) + "/dav" + path + "'";
    }

    // The names below `folder` that a change sets aside while it replaces.
    static std::string hidden_below(const std::filesystem::path& folder) {
        std::string found;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
             !ec && it != std::filesystem::end(it); it.increment(ec)) {
            if (it->path().filename().string().starts_with(".tv-")) found += it->path().string() + "\n";
        }
        return found;
    }
};

// Copies that a local folder makes itself: CopyFile copies before it
// answers, file after file. A WebDAV account has no copy of its own: there
// CopyFile only queues a copy task for each source.
class CopyByTheStorage : public CopyToItsEnd {};

// A CopyFile of 300 files given up after d ms, for d from 0 to 200: each
// destination ends with none of them or all of them whole.
TEST_P(CopyByTheStorage, ACopyFileGivenUpCopiesNoneOrAll) {
    const int count = 300;
    auto service = make_service("copy-given-up", count);
    service->start();
    expect_script(*service, "cancelled_copies", {{"COUNT", std::to_string(count)}});
    EXPECT_EQ(service->stop(), 0) << service->run()->output();
}

// A folder copied alone (COPY with Depth: 0) onto a folder that holds
// files is answered 204 and leaves an empty folder in its place. Where the
// new folder cannot be made (the WebDAV server refuses MKCOL there; a
// local folder that the service's normal user may not write), the COPY
// fails and the old folder stays whole, with nothing left hidden.
TEST_P(CopyToItsEnd, AFolderCopiedAloneReplacesItsDestinationOnlyOnceMade) {
    auto service = make_service("folder-alone", 2);
    put_stored("kept/T/old.txt", "old kept");
    put_stored("refused/T/old.txt", "old refused");
    put_stored("refused/T/in/deep.txt", "deep refused");
    bool refusal = true;
    if (GetParam() == Account::WebDav) {
        server_->refuse("MKCOL", "refused");
        service->start();
    } else if (const auto user = cloudapi::testing::normal_user()) {
        cloudapi::testing::give_to(*user, service->home());
        ASSERT_EQ(::chmod((local_root_ / "refused").c_str(), 0555), 0);
        service->start(0, user->name);
    } else {
        refusal = false;
        service->start();
    }
    const std::string depth0 = "-H 'Depth: 0' ";
    EXPECT_EQ(dav(*service, "COPY", tree() + "/src/", depth0 + destination(*service, tree() + "/kept/T/")), 204);
    EXPECT_TRUE(std::filesystem::is_directory(stored() / "kept" / "T"));
    EXPECT_TRUE(std::filesystem::is_empty(stored() / "kept" / "T"));
    EXPECT_TRUE(std::filesystem::exists(stored() / "src" / source_name(1)));
    if (refusal) {
        const int status =
            dav(*service, "COPY", tree() + "/src/", depth0 + destination(*service, tree() + "/refused/T/"));
        EXPECT_TRUE(status >= 400) << status;
        EXPECT_EQ(cloudapi::testing::read_file(stored() / "refused" / "T" / "old.txt"), "old refused");
        EXPECT_EQ(cloudapi::testing::read_file(stored() / "refused" / "T" / "in" / "deep.txt"), "deep refused");
    }
    EXPECT_EQ(hidden_below(stored()), "");
    EXPECT_EQ(service->stop(), 0) << service->run()->output();
    if (!refusal) GTEST_SKIP() << "the local folder's refusal needs a normal user, made as root";
}

INSTANTIATE_TEST_SUITE_P(Accounts, CopyToItsEnd, ::testing::Values(Account::LocalFolder, Account::WebDav),
                         account_name);
INSTANTIATE_TEST_SUITE_P(Accounts, CopyByTheStorage, ::testing::Values(Account::LocalFolder), account_name);

}  // namespace
}  // namespace api_test
