#pragma once

#include <cstdint>

namespace cloudapi::vfs::provider {

// What a rename or a move does with a target name that is taken.
// MustBeFree: the change must not replace anything; a storage that can
// refuse a taken name in the same step as the change does so (AlreadyExists),
// the others rely on the caller's check under its name lock. Replace: the
// target is replaced in the same step, so that the name is never absent;
// a storage that cannot answers Unsupported, and the caller sets the target
// aside instead.
enum class NameTaken : std::uint8_t { MustBeFree, Replace };

}  // namespace cloudapi::vfs::provider
