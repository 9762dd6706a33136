/*
 * Makes the inputs of the WebDAV tests: XML replies for a fake server, an account held in the
 * process-wide registry, and files whose content exists locally but not yet on the server. The
 * account is registered on construction and removed on destruction, so it should outlive the work
 * done with its entries. A file is written to disk, loaded through the local storage and attached
 * to a new entry of the account. The upload task is built from that entry afterwards, because it
 * copies the entry's name and size at that moment. Helpers that cannot deliver throw, which ends
 * the test with the storage's own error text.
 */
#include "webdav_test_support.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "storages/apilocalfile.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "vfs/entry/names.hpp"
#include "http_client/http_client.hpp"
#include "vfs/local_tmp_file.hpp"
#include "support/text_files.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::testing {

using cloudapi::http_client::HttpClient;
using cloudapi::http_client::get_http_client;
using cloudapi::kit::block_on;
using cloudapi::transfers::queue::TaskKind;
using cloudapi::transfers::queue::TaskStatus;
using cloudapi::transfers::queue::TransferTask;
using cloudapi::transfers::queue::UploadTask;
using cloudapi::vfs::FilledRanges;
using cloudapi::vfs::new_local_tmp_file;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::entry::EntryAttr;
using cloudapi::vfs::entry::EntryPtr;
using cloudapi::vfs::entry::FileType;
using cloudapi::vfs::entry::new_uuid_text;
using cloudapi::vfs::fs::ProcessInfo;
using cloudapi::vfs::provider::cloud_api_registry;

// An absent size or date leaves its element out instead of sending an empty one. The href and date
// are inserted as given, so they must already be valid XML text. For ("/dav/x.txt", false, 3) the
// properties are an empty resourcetype and a getcontentlength of 3.
std::string dav_response(const std::string& href, bool is_dir, std::optional<std::uint64_t> size,
                         std::optional<std::string> modified) {
    std::string props = is_dir ? "<d:resourcetype><d:collection/></d:resourcetype>" : "<d:resourcetype/>";
    if (size) props += fmt::format("<d:getcontentlength>{}</d:getcontentlength>", *size);
    if (modified) props += fmt::format("<d:getlastmodified>{}</d:getlastmodified>", *modified);
    return fmt::format(
        "<d:response><d:href>{}</d:href><d:propstat><d:prop>{}</d:prop>"
        "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>",
        href, props);
}

std::string dav_multistatus(const std::vector<std::string>& responses) {
    // The "d" prefix used by the single responses is declared here, so they can be parsed only
    // inside this element.
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\">";
    for (const auto& r : responses) xml += r;
    return xml + "</d:multistatus>";
}

RegisteredWebDav::RegisteredWebDav(const std::string& url, const std::string& user,
                                   const std::string& password, storages::webdav::WebDavTimeouts timeouts,
                                   std::shared_ptr<HttpClient> transport) {
    // A null transport selects the pooled client; a given one is moved into the account.
    auto made = storages::webdav::WebDavAPI::create(storages::webdav::WebDavLoginInfo{url, user, password},
                                       transport ? std::move(transport) : get_http_client(false, false), timeouts);
    // Thrown before the insert, so a failed creation leaves nothing in the registry for the
    // destructor, which does not run in that case.
    if (!made) throw std::runtime_error(made.error().display());
    api_ = std::move(*made);
    cloud_api_registry().insert(api_, "/webdav-" + api_->api_user());
}

// Removes by API name and user, so two live accounts with the same address and user would share
// one key. Pointers from shared() keep the object alive, but no longer registered.
RegisteredWebDav::~RegisteredWebDav() { cloud_api_registry().remove(api_->api_name(), api_->api_user()); }

EntryPtr RegisteredWebDav::folder(const std::string& id, const std::string& name) const {
    return std::make_shared<Entry>(Entry::make(EntryAttr::make(id, name, FileType::Directory), *api_));
}

EntryPtr RegisteredWebDav::written_file(const EntryPtr& parent, const std::string& name,
                                        const std::string& content) const {
    // TAVRIN_HOME must be set, since a path cannot be built from a null pointer. The fresh UUID
    // keeps files of equal names in different folders from sharing local content.
    const auto path = std::filesystem::path(std::getenv("TAVRIN_HOME")) / "written" / new_uuid_text();
    write_file(path, content);
    auto local = block_on(storages::get_local_fs_api()->load_tmp_local_file(path.string()));
    if (!local) throw std::runtime_error(local.error().display());
    FilledRanges filled;
    // Both ends of a range are inclusive: the 11 bytes of "new version" give (0, 10). Empty
    // content gets no range, because size() - 1 would wrap around.
    if (!content.empty()) filled.emplace_back(0, content.size() - 1);
    // The entry starts with size 0 and takes its real size from the local file, so the local file
    // has to be attached before the size is refreshed.
    auto entry = block_on(api_->create_file(*parent, name, 0, 0, false));
    if (!entry) throw std::runtime_error(entry.error().display());
    (*entry)->set_local_entry(new_local_tmp_file(*local, std::move(filled), std::nullopt));
    (*entry)->refresh_size_from_local_file();
    (*entry)->set_parent(*parent);
    return *entry;
}

// Name and size are copied now, while the entry itself is shared: rename the file or change its
// content before this call if the record should show it.
std::shared_ptr<TransferTask> upload_task(const EntryPtr& entry, TaskStatus status) {
    UploadTask record;
    record.name = entry->get_name();
    record.size = entry->get_size();
    return std::make_shared<TransferTask>(ProcessInfo{}, TaskKind::Upload, std::move(record), entry,
                                          std::move(status), 0);
}

std::string pattern_content(std::size_t size) {
    std::string content(size, '\0');
    // The fixed start value makes equal sizes give equal bytes, and a shorter content a prefix of
    // a longer one. It must not be zero: the shifts and XORs below would then yield zero for ever.
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Keeps the low byte of the 64-bit state, which moves on once per byte of content.
        content[i] = static_cast<char>(x);
    }
    return content;
}

}  // namespace cloudapi::testing
