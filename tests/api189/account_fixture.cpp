/*
 * Gives tests a 189 Cloud account that talks to a fake platform and is found in the global
 * registry under "/189" while the test runs. Entries are built directly from an id and a name,
 * without asking the platform. A file for upload is first written to the local disk, then created
 * through the account and tied to its local copy, and the upload task takes its name and size from
 * that entry.
 */
#include "account_fixture.hpp"

#include <cstdlib>
#include <filesystem>

#include "storages/apilocalfile.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/local_tmp_file.hpp"
#include "support/text_files.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::testing {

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

Cloud189Account::Cloud189Account() : api_(fake_.account()) { cloud_api_registry().insert(api_, "/189"); }

// The registry outlives the test, so the account is removed by the same name and user it is known
// by.
Cloud189Account::~Cloud189Account() { cloud_api_registry().remove(api_->api_name(), api_->api_user()); }

EntryPtr Cloud189Account::entry(const std::string& id, const std::string& name, bool file, std::uint64_t size) const {
    EntryAttr attr = EntryAttr::make(id, name, file ? FileType::RegularFile : FileType::Directory);
    attr.size = size;
    return std::make_shared<Entry>(Entry::make(std::move(attr), *api_));
}

EntryPtr Cloud189Account::written_file(const EntryPtr& parent, const std::string& name,
                                       const std::string& content) const {
    // TAVRIN_HOME must be set. The fresh uuid keeps files of equal names apart.
    const auto path = std::filesystem::path(std::getenv("TAVRIN_HOME")) / "written" / new_uuid_text();
    write_file(path, content);
    auto local = block_on(storages::get_local_fs_api()->load_tmp_local_file(path.string()));
    if (!local) throw std::runtime_error(local.error().display());
    FilledRanges filled;
    // Ranges include their last byte: 5 bytes give 0 to 4. For an empty file, size() - 1 would
    // wrap around, so no range is added.
    if (!content.empty()) filled.emplace_back(0, content.size() - 1);
    auto file = block_on(api_->create_file(*parent, name, 0, 0, false));
    if (!file) throw std::runtime_error(file.error().display());
    (*file)->set_local_entry(new_local_tmp_file(*local, std::move(filled), std::nullopt));
    (*file)->refresh_size_from_local_file();
    (*file)->set_parent(*parent);
    return *file;
}

std::shared_ptr<TransferTask> Cloud189Account::upload_task(const EntryPtr& entry) {
    UploadTask record;
    record.name = entry->get_name();
    record.size = entry->get_size();
    return std::make_shared<TransferTask>(ProcessInfo{}, TaskKind::Upload, std::move(record), entry,
                                          TaskStatus::Transfer, 0);
}

std::string pattern_bytes(std::size_t size) {
    std::string content(size, '\0');
    // The start value must not be zero, since shifts and xors would then yield zeros throughout.
    // Being fixed, it gives the same bytes on each call.
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        content[i] = static_cast<char>(x);
    }
    return content;
}

}  // namespace cloudapi::testing
