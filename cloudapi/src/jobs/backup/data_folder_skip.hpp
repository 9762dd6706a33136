// A backup whose source holds the service's data folder leaves it out: the
// tree neither lists nor finds it, and changes the watcher reports inside it
// (the service's own logs and records) are dropped before they are handled.
// Each such source says so once.
#pragma once

#include <string>
#include <vector>

#include "jobs/backup/watcher.hpp"

namespace cloudapi::jobs::backup {

// Logs once per source that its data folder part is left out.
void note_data_folder_left_out(const std::string& source);

// Drops the changes inside the data folder (a rename only when both of its
// paths lie there), for a source that holds the data folder; whether any
// was dropped.
bool drop_data_folder_changes(std::vector<LocalFileNotify>& notifies);

}  // namespace cloudapi::jobs::backup
