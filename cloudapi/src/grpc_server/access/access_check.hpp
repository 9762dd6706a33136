// The access check every API call passes first: a start-up gate for the
// listing methods, a few methods open without a token, a bearer token for
// everything else.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "grpc_server/status.hpp"
#include "net/http_message.hpp"
#include "kit/task.hpp"

namespace cloudapi::grpc_server::access {

using kit::Task;

// Paths open without a token, compared whole and byte for byte.
// "ValidatePassword" names no method: it reaches the router's answer for
// unknown paths.
inline constexpr std::array<std::string_view, 7> kNoAuthPaths = {
    "/tavrin.TavrinFileSrv/GetToken",
    "/tavrin.TavrinFileSrv/Login",
    "/tavrin.TavrinFileSrv/Register",
    "/tavrin.TavrinFileSrv/GetSystemInfo",
    "/tavrin.TavrinFileSrv/ValidatePassword",
    "/tavrin.TavrinFileSrv/SendResetAccountEmail",
    "/tavrin.TavrinFileSrv/ResetAccount",
};

// Open paths that hand the device to another account: open only while the
// device has no sign-in, so that a peer on the network cannot move a
// configured device into an account of its own.
inline constexpr std::array<std::string_view, 2> kSignInPaths = {
    "/tavrin.TavrinFileSrv/Login",
    "/tavrin.TavrinFileSrv/ResetAccount",
};

// Listing paths held back until start-up has finished, and the methods that
// change the mount-point table, which start-up fills from "config.toml": one
// called before would not find a configured mount point, or be replaced.
inline constexpr std::array<std::string_view, 9> kInitWaitPaths = {
    "/tavrin.TavrinFileSrv/GetSubFiles",
    "/tavrin.TavrinFileSrv/FindFileByPath",
    "/tavrin.TavrinFileSrv/GetMountPoints",
    "/tavrin.TavrinFileSrv/BackupGetAll",
    "/tavrin.TavrinFileSrv/AddMountPoint",
    "/tavrin.TavrinFileSrv/RemoveMountPoint",
    "/tavrin.TavrinFileSrv/Mount",
    "/tavrin.TavrinFileSrv/Unmount",
    "/tavrin.TavrinFileSrv/UpdateMountPoint",
};

// The status that refuses `request`, or nothing when it may go on. Holds a
// listing request while start-up runs (checking again every 100 ms).
Task<std::optional<Status>> check_api_access(const net::Request& request);

}  // namespace cloudapi::grpc_server::access
