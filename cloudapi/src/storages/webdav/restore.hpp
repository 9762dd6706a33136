// Making WebDAV accounts: from a sign-in with the typed address and
// credentials, and from a saved account record at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "accounts/cloud_api_records.hpp"
#include "vfs/provider/api.hpp"
#include "storages/webdav/webdav_api.hpp"
#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::storages::webdav {

using accounts::CloudAPIConfig;
using kit::Result;
using kit::Task;
using vfs::provider::SharedProvider;

// The account of a saved record: its login record read back (a failure is
// MessagePackError with the reader's text), over the shared transport of
// the record's API proxy that neither limits a request's duration nor
// follows redirects. The caller installs the record's download settings.
Result<SharedProvider> restore_webdav_api(std::span<const std::uint8_t> login_record,
                                          const CloudAPIConfig& config);

// The account of a sign-in, checked with a PROPFIND of "/" at depth 0 whose
// reply must be a multistatus: a wrong password or a server that is no
// WebDAV server fails here, before anything is registered.
Task<Result<std::shared_ptr<WebDavAPI>>> login_webdav(std::string server_url, std::string username,
                                                      std::string password);

// Adds restore_webdav_api to the account builders under "WebDAV".
// Start-up calls it before the saved accounts are restored.
void register_webdav_account_builder();

}  // namespace cloudapi::storages::webdav
