// Full Unicode lower-casing (ICU, root locale), so that names that differ
// only in case beyond ASCII ("ÄÖ" and "äö") compare equal.
#pragma once

#include <string>
#include <string_view>

namespace cloudapi::kit {

std::string unicode_lower(std::string_view text);

}  // namespace cloudapi::kit
