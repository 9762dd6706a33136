// Installing a downloaded version: every ".zip" package of a folder is
// unpacked into a fresh "update_files" folder beside it, and the updater
// "tavrin_update.exe" found there is started with the paths and process
// ids it needs to replace the running program; its output lines become
// update statuses. Archive entries never land outside "update_files" and
// are written as plain files (never links) keeping only their rwx bits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kit/core_error.hpp"
#include "updates/update_client.hpp"
#include "kit/task.hpp"

namespace cloudapi::updates {

using kit::Result;
using kit::Task;
using kit::VoidResult;

inline constexpr const char* kUpdateFilesFolder = "update_files";
inline constexpr const char* kUpdaterName = "tavrin_update.exe";

// Unpacks one ZIP archive into `destination`: entries with an absolute
// name or one that climbs out are skipped, as are links and other special
// entries. At most 1 GiB, and at most 100 times the archive's size, is
// unpacked. Io for file-system failures (with the system's reason, ENOSPC
// for a full disk); InvalidData "error opening zip file <path> <reason>"
// for what is no ZIP archive, and for an archive that unpacks to more than
// it may. A failed unpacking removes what it has written.
VoidResult unzip_file(const std::filesystem::path& archive, const std::filesystem::path& destination);

// The supervisor's process id when this process was started as
// "<program> Start-Service <id>".
std::optional<std::uint32_t> supervisor_process_id();

// Installs from the packages in `folder`. Holds the client's work lock.
Task<VoidResult> install_update(UpdateClient& client, std::filesystem::path folder);

// TestUpdate's folder: the updates folder or one inside it (links
// resolved), else InvalidInput; nothing is deleted or run then.
Result<std::filesystem::path> checked_install_folder(const UpdateClient& client, const std::string& requested);

// The download of the newest listed version, a wait until no file is open
// on the drives (unless `force`), then the installation.
Task<VoidResult> run_system_update(UpdateClient& client, bool force);

}  // namespace cloudapi::updates
