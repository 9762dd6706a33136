// Which folders the settings that name a folder (temporary files, the
// directory cache's database) may point at. The service creates, writes and
// deletes files there, so a folder of the operating system is refused: only
// absolute paths outside the system folders, or inside the data folder, are
// accepted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cloudapi::grpc_server {

// None when `folder` may be used for the setting named `setting`, else the
// text that says why not. The path is judged as written (lexically
// normalised, so ".." cannot climb out) and as it resolves on disk (so a
// link cannot lead into a system folder). Anything at or below `data_dir`
// is accepted. Touches the disk only to resolve links.
std::optional<std::string> refuse_settings_folder(std::string_view setting,
                                                  const std::filesystem::path& folder,
                                                  const std::filesystem::path& data_dir);

}  // namespace cloudapi::grpc_server
