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

// False, with the reason on standard output, where the account cannot be
// made or added.
inline bool add_webdav_folder(const std::string& url, const char* user, const char* password) {
    using namespace cloudapi;
    auto made = api::WebDavAPI::create(api::WebDavLoginInfo{url, user, password}, get_http_client(false, false));
    if (!made) {
        std::printf("webdav account: %s\n", made.error().display().c_str());
        return false;
    }
    std::shared_ptr<api::WebDavAPI> storage = std::move(*made);
    cloud_api_registry().insert(storage, "/webdav-" + storage->api_user());
    auto added = block_on(create_dir_with_api(*get_file_system(), "/webdav", storage));
    if (!added) {
        std::printf("add account: %s\n", added.error().display().c_str());
        return false;
    }
    return true;
}

}  // namespace bench
