// Prepares the data folder of the WebDAV share benchmark (dav_share.sh):
// saves a local folder as the account "/local", and with a third argument a
// WebDAV server's folder as the account "/webdav", in the registry files of
// the data folder, sealed as start-up reads them without an account
// service.
// Usage: dav_share_driver <data folder> <shared folder> [<WebDAV folder URL>]
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "accounts/quilmar_client.hpp"
#include "accounts/registry_files.hpp"
#include "storages/apilocalfile.hpp"
#include "storages/webdav/webdav_api.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "http_client/http_client.hpp"
#include "kit/runtime.hpp"
#include "storages/file_tree_links.hpp"

namespace {

constexpr const char* kSignInPassword = "dav-share-bench";

}  // namespace

int main(int argc, char** argv) {
    cloudapi::storages::link_file_tree();
    using namespace cloudapi;
    using cloudapi::accounts::QuilmarClient;
    using cloudapi::accounts::QuilmarSettings;
    using cloudapi::accounts::kDefaultSettingsKey;
    using cloudapi::accounts::save_cloudapi_data_to_local;
    using cloudapi::http_client::get_http_client;
    using cloudapi::kit::block_on;
    using cloudapi::vfs::provider::cloud_api_registry;
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: dav_share_driver <data folder> <shared folder> [<WebDAV folder URL>]\n";
        return 2;
    }
    const std::filesystem::path home = argv[1];
    const std::string folder = std::filesystem::absolute(argv[2]).string();
    auto storage = std::make_shared<cloudapi::storages::LocalFsAPI>(folder);
    cloud_api_registry().insert(storage, "/local");
    if (argc == 4) {
        auto webdav = cloudapi::storages::webdav::WebDavAPI::create(cloudapi::storages::webdav::WebDavLoginInfo{argv[3], "bench", "bench"},
                                             get_http_client(false, false));
        if (!webdav) {
            std::cerr << "the WebDAV account failed: " << webdav.error().display() << "\n";
            return 1;
        }
        cloud_api_registry().insert(*webdav, "/webdav");
    }
    QuilmarSettings settings;
    settings.settings_key = kDefaultSettingsKey;
    settings.data_dir = home;
    QuilmarClient client(settings);
    client.set_account_user_name("bench");
    client.set_account_password(kSignInPassword);
    auto saved = block_on(save_cloudapi_data_to_local(client));
    if (!saved) {
        std::cerr << "saving the account failed: " << saved.error().display() << "\n";
        return 1;
    }
    std::ofstream(home / "tavrinconf.json")
        << "{\"username\": \"bench\", \"password\": \"" << kSignInPassword << "\"}";
    return 0;
}
