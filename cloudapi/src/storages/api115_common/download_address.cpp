/*
 * Finds one download address in an object keyed by file id. The keys are copied and sorted first,
 * so the choice does not depend on the order of members in the answer.
 */
#include "storages/api115_common/download_address.hpp"

#include <algorithm>
#include <vector>

namespace cloudapi::storages::api115_common {

using kit::OrderedJson;

std::optional<PickedAddress> first_download_address(const OrderedJson& answer) {
    if (!answer.is_object()) return std::nullopt;
    std::vector<std::string> keys;
    for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
        const auto& record = answer[key];
        if (!record.is_object()) continue;
        const auto outer = record.find("url");
        // A record of another shape is skipped, not an error:
        // {"1":{"url":false},"2":{"url":{"url":"u"}}} gives key "2".
        if (outer == record.end() || !outer->is_object()) continue;
        const auto inner = outer->find("url");
        if (inner != outer->end() && inner->is_string()) return PickedAddress{key, inner->get<std::string>()};
    }
    return std::nullopt;
}

}  // namespace cloudapi::storages::api115_common
