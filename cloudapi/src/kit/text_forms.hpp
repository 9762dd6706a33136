// Debug text forms for log lines, diagnostics and the version print:
// quoted texts with escapes, Some(...)/None for optional values and
// {"k": "v"} for maps.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace cloudapi::kit {

// The text in double quotes; '"' and '\' get a backslash, newline, carriage
// return and tab show as \n \r \t, other control characters as \u{hex}.
// Bytes that are not valid UTF-8 show as \x{hex}.
std::string debug_quoted(std::string_view text);

// "Some(" + form(value) + ")" or "None".
template <class T, class Form>
std::string debug_optional(const std::optional<T>& value, Form&& form) {
    if (!value) {
        return "None";
    }
    return "Some(" + std::string(std::forward<Form>(form)(*value)) + ")";
}

// Some("text") or None.
std::string debug_optional(const std::optional<std::string>& value);

// Some(42) or None, for numbers.
template <class T>
    requires std::integral<T> || std::floating_point<T>
std::string debug_optional(const std::optional<T>& value) {
    return debug_optional(value, [](T v) {
        if constexpr (std::same_as<T, bool>) {
            return std::string(v ? "true" : "false");
        } else {
            return std::to_string(v);
        }
    });
}

// {"k": "v", "k2": "v2"} in the map's own order; an empty map is {}.
// Works for any range of pairs whose members convert to std::string_view.
template <class Map>
std::string debug_map(const Map& map) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first) {
            out += ", ";
        }
        first = false;
        out += debug_quoted(std::string_view(key));
        out += ": ";
        out += debug_quoted(std::string_view(value));
    }
    out += "}";
    return out;
}

}  // namespace cloudapi::kit
