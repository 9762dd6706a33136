// The record of entries a rename has set aside under a hidden name while it
// replaces them ("set_aside.json" in the data folder, written whole): made
// before the set-aside, dropped once it is settled, so that one left by a
// crash between the two is settled at the next start.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kit/core_error.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs {
class VirtualFileSystem;
}  // namespace cloudapi::vfs

namespace cloudapi::vfs::fs {

using kit::Task;
using kit::VoidResult;

struct SetAsideRecord {
    std::string folder;       // the virtual folder of both names
    std::string aside_name;   // the hidden name the entry waits under
    std::string target_name;  // the name it had
};

// The file of the data folder.
std::filesystem::path set_aside_records_file();

// The records of the file; none when it is missing or damaged (a damaged
// file is set aside as ".bad").
std::vector<SetAsideRecord> load_set_aside_records();

// Adds one record; the set-aside must not be made when this fails.
VoidResult add_set_aside_record(const SetAsideRecord& record);

// Drops the record of that hidden name in that folder (a failure is logged).
void drop_set_aside_record(const std::string& folder, const std::string& aside_name);

// The same two on the blocking pool, for the runtime's tasks.
Task<VoidResult> record_set_aside(SetAsideRecord record);
Task<void> forget_set_aside(std::string folder, std::string aside_name);

// At start: each recorded entry still set aside is deleted when its name is
// taken again, or given its name back; its record then goes. Failures are
// logged and the record kept for the next start.
Task<void> settle_set_aside_leftovers(VirtualFileSystem& fs);

}  // namespace cloudapi::vfs::fs
