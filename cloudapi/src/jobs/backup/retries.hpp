// The growing wait of destinations that fell behind: a failed walk, or a
// change that could not reach a destination, has the destination walked
// again after 2, 4, 8 ... seconds (at most an hour), so that it catches up
// by itself once it answers again.
#pragma once

#include <string>
#include <string_view>

#include "jobs/backup/table.hpp"

namespace cloudapi::jobs::backup {

// One more failed walk of `destination`: the next waits twice as long.
// Called under the table's write lock.
void back_off_destination(BackupState& state, const std::string& destination);

// A change could not reach `folder`, a folder inside one of the
// destinations of the backup whose source is `source`: that destination is
// walked again after the wait its failures so far give (a first failure
// waits 2 s); further failures before that walk do not lengthen it. Takes
// the table's write lock.
void note_destination_failure(std::string_view source, const std::string& folder);

// `folder` can take copies again (an encrypted folder was unlocked): the
// destinations that wait and lie in it, or hold it, are walked at the
// housekeeper's next round rather than after their wait. Takes the table's
// write lock.
void retry_destinations_at(const std::string& folder);

}  // namespace cloudapi::jobs::backup
