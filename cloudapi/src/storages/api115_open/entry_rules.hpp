// The pure rules of a 115 open-platform account's file changes: the name a
// rename stores, folder names as the platform echoes them, and folder sizes
// as display text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cloudapi::storages::api115_open {

// The text after the last "."; none without ".", when the only "." leads
// the name, and for "..".
std::optional<std::string_view> name_extension(std::string_view name);

// The name a rename stores: a file keeps the extension of its stored name
// (`original_name`) by "**." and that extension after the new name; a
// folder, or an unchanged extension, stores the new name as it is.
std::string stored_rename(bool is_dir, std::string_view original_name, std::string_view new_name);

// Backslash escapes decoded (\" \' \\ \b \f \n \r \t \uXXXX \xXX); none when
// the text holds another or an incomplete escape, or a code that is no
// character.
std::optional<std::string> decode_backslash_escapes(std::string_view text);

// "1.5GB" as bytes: the leading digits and points as a number (0 when that
// is no number), times 2^10 ... 2^50 for a K, M, G, T or P right after it.
std::uint64_t folder_size_bytes(std::string_view text);

}  // namespace cloudapi::storages::api115_open
