/*
 * Counts failed loads per activity and decides whether the activity is held for another try or
 * passed over. Each access goes through the lock of the one failures map, where a missing key
 * means no failure.
 */
#include "storages/api115/events/detail_holds.hpp"

#include <utility>

namespace cloudapi::storages::api115::events {

// Without a relation id, activities equal in date, type and update time share one key and so one
// count.
std::string activity_key(const LifeItemFileList& activity) {
    if (!activity.relation_id.empty()) return activity.relation_id;
    return activity.date + " " + activity.behavior_type + " " + std::to_string(activity.update_time);
}

bool DetailHolds::is_passed(const std::string& key) const {
    return failures_.with_read([&](const std::map<std::string, int>& failures) {
        auto it = failures.find(key);
        return it != failures.end() && it->second >= kMaxLoads;
    });
}

DetailHolds::Verdict DetailHolds::failed(const std::string& key, bool can_clear) {
    return failures_.with_write([&](std::map<std::string, int>& failures) {
        int& count = failures[key];
        if (count >= kMaxLoads) return Verdict::Passed;
        // A failure that cannot clear jumps straight to the limit. Pass is returned once, on
        // reaching it; later failures give Passed until the key is erased.
        count = can_clear ? count + 1 : kMaxLoads;
        return count >= kMaxLoads ? Verdict::Pass : Verdict::Hold;
    });
}

void DetailHolds::succeeded(const std::string& key) {
    failures_.with_write([&](std::map<std::string, int>& failures) { failures.erase(key); });
}

void DetailHolds::keep_only(const std::set<std::string>& keys) {
    failures_.with_write([&](std::map<std::string, int>& failures) {
        // Forgets activities not in the set, so the map does not keep growing; one that returns
        // starts again from zero.
        std::erase_if(failures, [&](const auto& entry) { return !keys.contains(entry.first); });
    });
}

}  // namespace cloudapi::storages::api115::events
