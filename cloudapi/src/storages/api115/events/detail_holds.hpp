// The activities of one 115 web account whose details could not be read,
// kept in memory for the account's life. An activity whose details fail
// holds the read point of the loads, so that the next load asks for it
// again; one whose failure cannot clear, or that failed three loads, is
// passed instead, or later activities would never be reached.
#pragma once

#include <map>
#include <set>
#include <string>

#include "storages/api115/events/life_records.hpp"
#include "kit/cell.hpp"

namespace cloudapi::storages::api115::events {

using kit::Cell;

// Its `relation_id`, or date, type and update time where it has none.
std::string activity_key(const LifeItemFileList& activity);

class DetailHolds {
public:
    enum class Verdict {
        // Ask again next load: the read point stays at the activity.
        Hold,
        // Pass it now, with the items in hand; the caller logs it.
        Pass,
        // Passed by an earlier load already: pass it without a word.
        Passed,
    };

    static constexpr int kMaxLoads = 3;

    // Whether a key has been passed; its details are not asked for again.
    bool is_passed(const std::string& key) const;
    // A failed load of the key's details: `can_clear` is false for a
    // failure that every later try would meet as well.
    Verdict failed(const std::string& key, bool can_clear);
    // The key's details were read.
    void succeeded(const std::string& key);
    // Forgets every key but these (the activities of the latest list):
    // the others are behind the read point and never come again.
    void keep_only(const std::set<std::string>& keys);

private:
    // Failed loads by key; kMaxLoads once passed.
    Cell<std::map<std::string, int>> failures_;
};

}  // namespace cloudapi::storages::api115::events
