// A WebDAV account saved in a data folder as start-up restores it, and the
// mount table as the kernel has it: for tests that run the real executable
// with a drive mounted over a local WebDAV server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "vfs/provider/api.hpp"
#include "support/webdav_servers.hpp"

namespace cloudapi::testing {

// Saves the storages, each under its folder, in the registry file of `home`
// as start-up restores it, sealed with the password of a saved sign-in
// (written to "tavrinconf.json"), and takes them out of this process's
// registry again.
void save_accounts(const std::filesystem::path& home,
                   const std::vector<std::pair<vfs::provider::SharedProvider, std::string>>& accounts);

// Saves an account of `server` under "/dav" in the registry file of `home`,
// sealed as start-up opens it without an account service (with the data
// folder's installation secret).
void save_webdav_account(const std::filesystem::path& home, const WebDavTestServer& server);

// The same for a WebDAV server at `url` (a fake one).
void save_webdav_account_at(const std::filesystem::path& home, const std::string& url, const std::string& user,
                            const std::string& password);

// The same, with a local-folder account of `local_root` under "/local" in
// the same registry file.
void save_webdav_and_local_accounts(const std::filesystem::path& home,
                                    const WebDavTestServer& server,
                                    const std::filesystem::path& local_root);

// Whether `folder` is a mount point of this process's mount table.
bool mounted(const std::filesystem::path& folder);

// The "[webconfig]" table and one auto-mounted mount point of "/dav" at
// `mount_point`: the text of a config.toml.
std::string dav_mount_config(std::uint16_t port, const std::filesystem::path& mount_point,
                             bool read_only);

}  // namespace cloudapi::testing
