// Shared pieces of the WebDAV storage tests: multistatus replies for the
// fake server, a registered account over a given address, and files
// written locally in the account (their content in a temporary file, as
// after a write through the drive) ready for upload.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storages/webdav/webdav_api.hpp"
#include "vfs/entry/entry.hpp"
#include "transfers/queue/transfer_task.hpp"

namespace cloudapi::testing {

using cloudapi::http_client::HttpClient;
using cloudapi::transfers::queue::TaskStatus;
using cloudapi::transfers::queue::TransferTask;
using cloudapi::vfs::entry::EntryPtr;

// One response element of a multistatus.
std::string dav_response(const std::string& href, bool is_dir,
                         std::optional<std::uint64_t> size = std::nullopt,
                         std::optional<std::string> modified = std::nullopt);
std::string dav_multistatus(const std::vector<std::string>& responses);

// A WebDAV account over `url`, registered under its key for the test's
// lifetime.
class RegisteredWebDav {
public:
    // `transport`: the client (false, false) of the shared pool when null.
    RegisteredWebDav(const std::string& url, const std::string& user, const std::string& password,
                     storages::webdav::WebDavTimeouts timeouts = {}, std::shared_ptr<HttpClient> transport = nullptr);
    ~RegisteredWebDav();
    RegisteredWebDav(const RegisteredWebDav&) = delete;
    RegisteredWebDav& operator=(const RegisteredWebDav&) = delete;

    storages::webdav::WebDavAPI& api() const { return *api_; }
    std::shared_ptr<storages::webdav::WebDavAPI> shared() const { return api_; }
    // A folder entry of the account with this id ("/" for its root).
    EntryPtr folder(const std::string& id, const std::string& name) const;
    // A file written locally into `parent`, not yet uploaded.
    EntryPtr written_file(const EntryPtr& parent, const std::string& name, const std::string& content) const;

private:
    std::shared_ptr<storages::webdav::WebDavAPI> api_;
};

// A transfer task for an upload of the entry, in the given status.
std::shared_ptr<TransferTask> upload_task(const EntryPtr& entry, TaskStatus status);

// Deterministic content of `size` bytes that does not repeat with a short period.
std::string pattern_content(std::size_t size);

}  // namespace cloudapi::testing
