// Listing a folder of a volume: the callback hands the work to a task on
// the volume's runtime, which fills the open's directory buffer on the
// first read of a listing and pages through it by marker afterwards.
#pragma once

#include <cstdint>
#include <string_view>

#include "drives/fuse_host/file_system.hpp"

namespace cloudapi::drives {

using fuse_host::FileSystem;
using fuse_host::NTSTATUS;

NTSTATUS read_directory(FileSystem* fs, void* file_context, const char16_t* pattern,
                        const char16_t* marker, void* buffer, std::uint32_t length,
                        std::uint32_t* transferred);

// Whether the whole name matches the search pattern: "*" any run, "?" one
// unit, "<" and ">" the same as "*" and "?", everything else literally
// (case-sensitive). An empty pattern matches nothing.
bool pattern_matches(std::u16string_view pattern, std::u16string_view name);

}  // namespace cloudapi::drives
