// Names and path joins of entries: the Windows-compatible form of listed
// names, the Windows path join, and file-name extensions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kit/core_error.hpp"
#include "kit/utf8.hpp"

namespace cloudapi::vfs::entry {

using kit::Result;
using kit::VoidResult;

// / \ : * ? " < > | become their full-width forms (code point + 0xFEE0),
// CR and LF become spaces, then trailing "." and " " are removed. The result
// may be empty.
std::string to_windows_compatible_name(std::string_view name);

// Whether to_windows_compatible_name changes the name.
bool has_unstored_form(std::string_view name);

// The name under which a listed or new name whose mapped form is empty is
// held.
inline constexpr std::string_view kEmptyName = "[empty]";

// A name in the form the tree holds it: to_windows_compatible_name, or
// "[empty]" when that leaves nothing.
std::string to_stored_name(std::string_view name);

// The longest name, in bytes, that an entry is stored under.
inline constexpr std::size_t kMaxStoredNameBytes = 255;

// The path in the form the tree holds names in: every component through
// to_stored_name ("..", the literal that never climbs, stays), "/"-joined
// from "/". Lookups and
// creations go through it alike, so a name opens under the name it was
// created with and "a:b" and its full-width form "a：b" are one name.
std::string to_tree_path(std::string_view path);

// An I/O error ENAMETOOLONG ("<quoted name> is longer than 255 bytes once
// stored") for a stored name longer than kMaxStoredNameBytes: a new entry
// is refused such a name, which storages refuse or cut.
VoidResult check_stored_name_length(std::string_view stored_name);

// to_tree_path for a path about to be created or renamed to, with
// check_stored_name_length of its last component.
Result<std::string> stored_path_of(std::string_view path);

// The folder, a backslash unless the folder is empty or ends in "/" or "\",
// then the name.
std::string join_windows_path(std::string_view folder, std::string_view name);

// A virtual path joined with "/" unless the folder is empty or ends in "/"
// (a "\" ends a name, never a folder's path): the tree's paths reach the
// mounted drives, WebDAV clients and API clients of this system, which all
// split paths at "/" only.
std::string join_virtual_path(std::string_view folder, std::string_view name);

// The text after the last "." of the name; none without a ".", or when the
// only "." is the first character.
std::optional<std::string_view> name_extension(std::string_view name);

// A new random (version 4) UUID: 36 lower-case characters, 8-4-4-4-12.
std::string new_uuid_text();

// The text without the Unicode white space at its end (tabs, line breaks,
// spaces, no-break and other Unicode spaces).
std::string_view trim_trailing_whitespace(std::string_view text);

}  // namespace cloudapi::vfs::entry
