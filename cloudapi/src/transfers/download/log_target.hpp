// The target the log lines of this folder's files name.
#pragma once

namespace cloudapi::transfers::download {

inline constexpr const char* kLogTarget = "cloudapi::downloader";

}  // namespace cloudapi::transfers::download
