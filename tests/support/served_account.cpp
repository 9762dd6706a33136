/*
 * Prepares the files that a separately started service reads, and looks up mounts. The three
 * save_webdav functions each build providers and hand them to save_accounts, which passes them
 * through this process's registry into the saved file and then writes the sign-in file. mounted
 * and dav_mount_config stand apart: one reads the kernel's mount table, the other only builds
 * text.
 */
#include "support/served_account.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "accounts/quilmar_client.hpp"
#include "accounts/registry_files.hpp"
#include "storages/apilocalfile.hpp"
#include "storages/webdav/webdav_api.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "http_client/http_client.hpp"
#include "support/text_files.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::testing {

using cloudapi::accounts::QuilmarClient;
using cloudapi::accounts::QuilmarSettings;
using cloudapi::accounts::kDefaultSettingsKey;
using cloudapi::accounts::save_cloudapi_data_to_local;
using cloudapi::http_client::get_http_client;
using cloudapi::kit::block_on;
using cloudapi::vfs::provider::cloud_api_registry;

namespace {

// Given to the client that saves the accounts and written to the sign-in file; the two must agree
// for the accounts to be opened again.
constexpr const char* kPassword = "served-account-password";

// Returns null after recording a failure, since ASSERT cannot be used in a function that returns a
// value; callers assert on the result.
vfs::provider::SharedProvider webdav_storage(const WebDavTestServer& server) {
    auto storage = storages::webdav::WebDavAPI::create(
        storages::webdav::WebDavLoginInfo{server.url(), server.user(), server.password()},
        get_http_client(false, false));
    EXPECT_TRUE(storage) << storage.error().display();
    return storage ? *storage : nullptr;
}

}  // namespace

void save_accounts(const std::filesystem::path& home,
                   const std::vector<std::pair<vfs::provider::SharedProvider, std::string>>& accounts) {
    // The save call is given only the client, so the accounts reach it through the process-wide
    // registry.
    for (const auto& [storage, folder] : accounts) cloud_api_registry().insert(storage, folder);
    QuilmarSettings settings;
    settings.settings_key = kDefaultSettingsKey;
    settings.data_dir = home;
    QuilmarClient client(settings);
    client.set_account_user_name("ann");
    client.set_account_password(kPassword);
    auto saved = block_on(save_cloudapi_data_to_local(client));
    // Removal comes before the assertion below, which returns on failure; otherwise a failed save
    // would leave these accounts registered for later tests.
    for (const auto& [storage, folder] : accounts) {
        cloud_api_registry().remove(storage->api_name(), storage->api_user());
    }
    ASSERT_TRUE(saved) << saved.error().display();
    write_file(home / "tavrinconf.json",
               std::string("{\"username\": \"ann\", \"password\": \"") + kPassword + "\"}");
}

void save_webdav_account(const std::filesystem::path& home, const WebDavTestServer& server) {
    auto storage = webdav_storage(server);
    ASSERT_TRUE(storage);
    save_accounts(home, {{storage, "/dav"}});
}

void save_webdav_account_at(const std::filesystem::path& home, const std::string& url, const std::string& user,
                            const std::string& password) {
    auto storage = storages::webdav::WebDavAPI::create(storages::webdav::WebDavLoginInfo{url, user, password},
                                                       get_http_client(false, false));
    ASSERT_TRUE(storage) << storage.error().display();
    save_accounts(home, {{*storage, "/dav"}});
}

void save_webdav_and_local_accounts(const std::filesystem::path& home,
                                    const WebDavTestServer& server,
                                    const std::filesystem::path& local_root) {
    auto storage = webdav_storage(server);
    ASSERT_TRUE(storage);
    save_accounts(home, {{storage, "/dav"},
                         {std::make_shared<storages::LocalFsAPI>(local_root.string()), "/local"}});
}

bool mounted(const std::filesystem::path& folder) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        // The spaces on both sides match a whole field, so "/tmp/a" is not found in a line for
        // "/tmp/ab". If the table cannot be opened, the loop does not run and the answer is false.
        if (line.find(" " + folder.string() + " ") != std::string::npos) return true;
    }
    return false;
}

std::string dav_mount_config(std::uint16_t port, const std::filesystem::path& mount_point,
                             bool read_only) {
    // Keys after "[[mount_points]]" belong to that entry, so http_port has to come before it.
    // read_only is written as a bare TOML boolean, without quotes.
    return "[webconfig]\nhttp_port = " + std::to_string(port) + "\n\n[[mount_points]]\n" +
           "name = \"dav\"\nsource_path = \"/dav\"\nmount_point = \"" + mount_point.string() +
           "\"\nread_only = " + (read_only ? "true" : "false") +
           "\nuid = 0\ngid = 0\npermission = \"\"\nlocal_mount = true\nauto_mount = true\n";
}

}  // namespace cloudapi::testing
