// Environment tunables. Each variable is read once, on first use, and kept
// for the life of the process; later changes to the environment are not
// seen. A value that is not valid UTF-8 counts as unset.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "kit/utf8.hpp"

namespace cloudapi::kit {

// The cached value of an environment variable (nullopt when unset or not
// valid UTF-8). The reference stays valid until exit.
const std::optional<std::string>& env_text(std::string_view name);

// The integer tunable form: an unsigned decimal number with at most one
// leading "+". A "-", blanks, a point, any other character, an empty text or
// a value beyond T's range give nullopt.
template <std::unsigned_integral T>
std::optional<T> parse_unsigned_tunable(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The fractional tunable form: optional sign, digits with an optional point,
// optional exponent ("2.5", "-.5", "+1e3"). Anything else, and a value that
// does not fit a finite double, gives nullopt.
std::optional<double> parse_fractional_tunable(std::string_view text);

// An integer tunable: the variable's value when it parses, else the default.
template <std::unsigned_integral T>
T env_unsigned(std::string_view name, T default_value) {
    const auto& text = env_text(name);
    if (!text)
        return default_value;
    return parse_unsigned_tunable<T>(*text).value_or(default_value);
}

// A fractional tunable: the variable's value when it parses, else the default.
double env_fractional(std::string_view name, double default_value);

// PROTECTED_MOUNTPOINT, verbatim: the mount point the API may not remove,
// unmount or change.
const std::optional<std::string>& protected_mountpoint();

// LOCAL_ROOT_PATH with every trailing "/" removed ("/" alone gives the empty
// text, which is present).
const std::optional<std::string>& local_root_path();
// The rule above applied to a raw value.
std::optional<std::string> local_root_path_from(std::optional<std::string> raw);

// PARTNER_DEVICE_TYPE, verbatim: selects the source of the hardware id.
const std::optional<std::string>& partner_device_type();

// ENABLE_RUN_AFTER_START: true only for exactly "true".
bool enable_run_after_start();
// The rule above applied to a raw value.
bool run_after_start_from(const std::optional<std::string>& raw);

// HOSTNAME, verbatim: overrides the system's host name as the device name.
const std::optional<std::string>& hostname_variable();

}  // namespace cloudapi::kit
