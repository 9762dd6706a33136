// The hidden file in which new content for a local folder's file is
// written before it is renamed to its name: ".tv-put-" and a new UUID.
// While it is written, and when a crash leaves it, it is no file of the
// user's: listings never show it, and the next start deletes it.
#pragma once

#include <string>
#include <string_view>

#include "kit/core_error.hpp"

namespace cloudapi::vfs::local_disk {

using kit::VoidResult;

// A new hidden name of that form.
std::string new_put_body_name();

// Whether `name` is exactly of that form (the UUID in lower case, 8-4-4-4-12).
bool is_put_body_name(std::string_view name);

// Deletes the hidden file `name` (of that form) in the folder at the
// operating-system path `folder`; a file already gone is no error.
// Blocking file work.
VoidResult remove_put_body(const std::string& folder, const std::string& name);

}  // namespace cloudapi::vfs::local_disk
