/*
 * Forwards two account-folder operations to the process-wide file system; the extra first
 * argument, the dereferenced get_file_system(), selects the overload brought in from fs, so
 * neither wrapper calls itself.
 */
#include "vfs/fs_ops.hpp"

#include <utility>

#include "vfs/fs/create.hpp"
#include "vfs/fs/delete.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::vfs {

using kit::Result;
using kit::Task;
using entry::EntryPtr;
using fs::create_dir_with_api;
using fs::remove_api_entry;

Task<Result<EntryPtr>> create_dir_with_api(std::string path, provider::SharedProvider storage) {
    co_return co_await create_dir_with_api(*get_file_system(), std::move(path), std::move(storage));
}

Task<void> remove_api_entry(std::string parent_path, std::string name) {
    co_await remove_api_entry(*get_file_system(), std::move(parent_path), std::move(name));
}

}  // namespace cloudapi::vfs
