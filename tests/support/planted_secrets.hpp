// Secrets planted in outside replies: the texts that leave the process (log
// files, error texts, API statuses, QR stream messages) must hold none of
// these values.
#pragma once

#include <string>
#include <vector>

namespace cloudapi::testing {

// The values planted in reply bodies: every test that plants one of them
// checks that it shows nowhere.
inline const std::vector<std::string>& planted_secret_values() {
    static const std::vector<std::string> values{
        "PLANTED-SESSION-KEY",  "PLANTED-SESSION-SECRET", "PLANTED-ACCESS-TOKEN", "PLANTED-REFRESH-TOKEN",
        "PLANTED-SIGNATURE",    "PLANTED-KEY-ID",         "PLANTED-STS-TOKEN",    "PLANTED-AUTH-CODE",
        "PLANTED-STRING-TO-SIGN", "PLANTED-RESET-CODE",
    };
    return values;
}

// The planted values found in `text`.
std::vector<std::string> planted_secrets_in(const std::string& text);

}  // namespace cloudapi::testing
