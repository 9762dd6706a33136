// Detaching a FUSE mount lazily, as root or as the normal user who made it:
// the folder shows what is beneath at once, and the file system's session
// ends when the last handle open in it is closed.
#pragma once

#include <chrono>
#include <string>

#include "kit/core_error.hpp"

namespace cloudapi::platform {

// How long fusermount3 may take before it is killed and the detach fails.
inline constexpr std::chrono::seconds kDetachLimit{5};

// As root umount2(MNT_DETACH); otherwise the set-uid "fusermount3 -u -z",
// which lets a user detach the mounts they made, waited for at most
// `limit`. Blocks the calling thread (never a runtime thread). The error's
// text says why (fusermount3's own words when it gave any).
kit::VoidResult detach_mount(const std::string& folder, std::chrono::milliseconds limit = kDetachLimit);

}  // namespace cloudapi::platform
