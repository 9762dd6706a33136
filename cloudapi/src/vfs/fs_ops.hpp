// The account-folder operations of the process-wide file system, for the
// account registry, which holds no file-system object.
#pragma once

#include <string>

#include "vfs/provider/api.hpp"
#include "kit/core_error.hpp"
#include "vfs/entry/entry.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs {

using kit::Result;
using kit::Task;
using entry::EntryPtr;

// create_dir_with_api on get_file_system().
Task<Result<EntryPtr>> create_dir_with_api(std::string path, provider::SharedProvider storage);

// remove_api_entry on get_file_system().
Task<void> remove_api_entry(std::string parent_path, std::string name);

}  // namespace cloudapi::vfs
