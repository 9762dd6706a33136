// A WebDAV account added as the folder "/webdav" of the virtual file system.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "http_client/http_client.hpp"
#include "kit/runtime.hpp"
#include "storages/webdav/webdav_api.hpp"
#include "vfs/fs/create.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "vfs/virtual_file_system.hpp"

namespace bench {

using cloudapi::http_client::get_http_client;
using cloudapi::kit::block_on;
using cloudapi::vfs::get_file_system;
using cloudapi::vfs::fs::create_dir_with_api;
using cloudapi::vfs::provider::cloud_api_registry;

// False, with the reason on standard output, where the account cannot be
// made or added.
inline bool add_webdav_folder(const std::string& url, const char* user, const char* password) {
    using namespace cloudapi;
    auto made = cloudapi::storages::webdav::WebDavAPI::create(cloudapi::storages::webdav::WebDavLoginInfo{url, user, password}, get_http_client(false, false));
    if (!made) {
        std::printf("webdav account: %s\n", made.error().display().c_str());
        return false;
    }
    std::shared_ptr<cloudapi::storages::webdav::WebDavAPI> storage = std::move(*made);
    cloud_api_registry().insert(storage, "/webdav-" + storage->api_user());
    auto added = block_on(create_dir_with_api(*get_file_system(), "/webdav", storage));
    if (!added) {
        std::printf("add account: %s\n", added.error().display().c_str());
        return false;
    }
    return true;
}

}  // namespace bench
