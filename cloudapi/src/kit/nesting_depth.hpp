// How deep a JSON or TOML text nests, measured on the text itself without
// recursion, so that a text too deep for the recursive parsers, copies and
// writers that would take it is refused before any of them sees it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace cloudapi::kit {

// The deepest nesting any text of ours may have: far beyond what a record,
// a setting or a template needs, far below what a recursion can survive.
inline constexpr std::size_t kMaxNesting = 128;

// Where in a text a limit was passed: 1-based line and column (bytes).
struct TextPlace {
    std::size_t line = 1;
    std::size_t column = 1;
};

// The place where the arrays and objects of a JSON text nest deeper than
// `limit`; nothing when they never do. Brackets inside strings do not count;
// the text need not be valid JSON.
std::optional<TextPlace> json_nesting_beyond(std::string_view text, std::size_t limit = kMaxNesting);

// The same for a TOML text, where arrays, inline tables, table headers and
// the parts of dotted keys all count as levels.
std::optional<TextPlace> toml_nesting_beyond(std::string_view text, std::size_t limit = kMaxNesting);

}  // namespace cloudapi::kit
