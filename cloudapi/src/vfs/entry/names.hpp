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

// The longest name, in bytes, that an entry is stored under.
inline constexpr std::size_t kMaxStoredNameBytes = 255;

// The key under which paths that may reach one stored entry meet: every
// component in its Windows-compatible form (one whose form is empty, and
// "..", as it is), "/"-joined from "/". A lookup of "a:b" may open "a：b"
// (see name_rule.hpp), so locks on names take this key.
std::string alike_path(std::string_view path);

// An I/O error ENAMETOOLONG ("<quoted name> is longer than 255 bytes once
// stored") for a stored name longer than kMaxStoredNameBytes: a new entry
// is refused such a name, which storages refuse or cut.
VoidResult check_stored_name_length(std::string_view stored_name);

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
