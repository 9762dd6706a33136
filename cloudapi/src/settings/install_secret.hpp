// The per-installation secret: 32 random bytes made the first time anything
// asks for them, kept as 64 lower-case hexadecimal digits in
// "install_secret.key" of the data folder (mode 0600) and read back ever
// after. It seals what this installation keeps for itself when no account
// password exists to seal it with: the cloud-account registry when no account
// service is configured, saved folder passwords.
//
// Two processes that start on an empty data folder at once agree on one
// secret: the file is written whole under a temporary name and linked into
// place only if no secret file exists yet; the loser reads the winner's.
#pragma once

#include <filesystem>
#include <string>

#include "kit/core_error.hpp"

namespace cloudapi::settings {

using kit::Result;

inline constexpr const char* kInstallSecretFileName = "install_secret.key";

// The secret of `data_dir`, made and written when the file is missing. A file
// that is not 64 hexadecimal digits is set aside as "<name>.bad" and replaced,
// since nothing can be opened with it. Io when the folder cannot be written.
Result<std::string> load_or_create_install_secret(const std::filesystem::path& data_dir);

// The secret of the current data folder, read from disk once per folder.
Result<std::string> install_secret();

}  // namespace cloudapi::settings
