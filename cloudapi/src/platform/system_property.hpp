// A system property as the "getprop" program reports it (Android and its
// derivatives). Elsewhere the program is missing and the property absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cloudapi::platform {

// Runs "getprop" found on PATH with `name` as its only argument (no shell)
// and returns its trimmed standard output; absent when the program cannot be
// started or prints nothing but white space. Invalid UTF-8 becomes U+FFFD.
std::optional<std::string> read_system_property(std::string_view name);

}  // namespace cloudapi::platform
