/*
 * Puts a 123pan account over the fake platform into the global registry for the lifetime of one
 * object, and builds entries and upload tasks on it. A test makes the account first, then a
 * folder, then a file written into it, and wraps that file in a task for the transfer code.
 * Failures while preparing a file are thrown, so a test stops there.
 */
#include "api123_test_support.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "storages/apilocalfile.hpp"
#include "vfs/provider/cloud_api_registry.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/local_tmp_file.hpp"
#include "support/text_files.hpp"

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

Registered123::Registered123(Fake123pan& pan, std::string user)
    : api_(storages::api123::Cloud123API::create(pan.tokens(), std::move(user), pan.endpoints())) {
    cloud_api_registry().insert(api_, "/123-" + api_->api_user());
}

// Removes by the same name and user that the account reports, so the registry does not keep it for
// later tests.
Registered123::~Registered123() { cloud_api_registry().remove(api_->api_name(), api_->api_user()); }

EntryPtr Registered123::folder(const std::string& id, const std::string& name) const {
    return std::make_shared<Entry>(Entry::make(EntryAttr::make(id, name, FileType::Directory), *api_));
}

// Writes and loads the local file before the entry is created, then attaches it and takes the size
// from it. Nothing is uploaded here.
EntryPtr Registered123::written_file(const EntryPtr& parent, const std::string& name,
                                     const std::string& content) const {
    const auto path = std::filesystem::path(std::getenv("TAVRIN_HOME")) / "written" / new_uuid_text();
    write_file(path, content);
    auto local = block_on(storages::get_local_fs_api()->load_tmp_local_file(path.string()));
    if (!local) throw std::runtime_error(local.error().display());
    FilledRanges filled;
    // The range end is inclusive; an empty file gets no range because size() - 1 would wrap
    // around.
    if (!content.empty()) filled.emplace_back(0, content.size() - 1);
    auto entry = block_on(api_->create_file(*parent, name, 0, 0, false));
    if (!entry) throw std::runtime_error(entry.error().display());
    (*entry)->set_local_entry(new_local_tmp_file(*local, std::move(filled), std::nullopt));
    (*entry)->refresh_size_from_local_file();
    (*entry)->set_parent(*parent);
    return *entry;
}

std::shared_ptr<TransferTask> upload_task_of(const EntryPtr& entry) {
    UploadTask record;
    record.name = entry->get_name();
    record.size = entry->get_size();
    return std::make_shared<TransferTask>(ProcessInfo{}, TaskKind::Upload, std::move(record), entry,
                                          TaskStatus::Transfer, 0);
}

// The seed must not be 0: the generator's state would be zero and stay so, making every byte zero.
std::string varied_content(std::size_t size, unsigned seed) {
    std::string content(size, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ULL * seed;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        content[i] = static_cast<char>(x);
    }
    return content;
}

}  // namespace cloudapi::testing
