/*
 * Prepares uploads for the Aliyun Drive tests without a mounted drive. Bytes, for instance from
 * pattern_content, are written to a local file and attached to a new entry by written_file, and
 * upload_task then wraps that entry in a transfer task. The task copies the entry's name and size,
 * so the entry must be complete before the task is made.
 */
#include "aliyun_test_support.hpp"

#include <cstdlib>
#include <filesystem>

#include "storages/apilocalfile.hpp"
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

EntryPtr AliyunTest::written_file(const vfs::provider::CloudProvider& storage, const EntryPtr& parent, const std::string& name,
                                  const std::string& content) {
    // TAVRIN_HOME must be set. The fresh UUID keeps two files of the same name apart on disk.
    const auto path = std::filesystem::path(std::getenv("TAVRIN_HOME")) / "written" / new_uuid_text();
    write_file(path, content);
    auto local = block_on(storages::get_local_fs_api()->load_tmp_local_file(path.string()));
    if (!local) throw std::runtime_error(local.error().display());
    FilledRanges filled;
    // Ranges include their last byte: 5 bytes give 0 to 4. Empty content gets no range, as 0 - 1
    // would wrap to the largest size.
    if (!content.empty()) filled.emplace_back(0, content.size() - 1);
    auto entry = std::make_shared<Entry>(
        Entry::make(EntryAttr::make(parent->get_id() + "/" + name, name, FileType::RegularFile), storage));
    entry->set_local_entry(new_local_tmp_file(*local, std::move(filled), std::nullopt));
    // Needs the local file attached first, since the size is read from it.
    entry->refresh_size_from_local_file();
    entry->set_parent(*parent);
    return entry;
}

std::shared_ptr<TransferTask> AliyunTest::upload_task(const EntryPtr& entry) {
    UploadTask record;
    record.name = entry->get_name();
    record.size = entry->get_size();
    return std::make_shared<TransferTask>(ProcessInfo{}, TaskKind::Upload, std::move(record), entry,
                                          TaskStatus::Transfer, 0);
}

std::string pattern_content(std::size_t size, std::uint64_t seed) {
    std::string content(size, '\0');
    // The seed must not be 0, which the shifts would keep at 0 for ever. Seed 1 becomes 0x40822041
    // after one round, and its low byte 0x41 is the first character.
    std::uint64_t x = seed;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        content[i] = static_cast<char>(x);
    }
    return content;
}

}  // namespace cloudapi::testing
