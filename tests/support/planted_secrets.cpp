/*
 * Looks for each planted value as an exact, case-sensitive substring and returns the matches in
 * list order.
 */
#include "support/planted_secrets.hpp"

namespace cloudapi::testing {

std::vector<std::string> planted_secrets_in(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& value : planted_secret_values()) {
        if (text.find(value) != std::string::npos) found.push_back(value);
    }
    return found;
}

}  // namespace cloudapi::testing
