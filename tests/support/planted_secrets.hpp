// Secrets planted in outside replies, and what may show of them: the texts
// that leave the process (log files, error texts, API statuses, QR stream
// messages) hold none of the planted values and still hold the error codes
// planted beside them.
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

// Logging of every level into the data folder's log files, set up once per
// test executable.
void log_everything_to_files();

// Everything the log files hold so far (written out first).
std::string logged_text();

}  // namespace cloudapi::testing
