// Process-wide values shared by the supervisor, the start-up sequence and the
// API: the stop flag, version texts, process ids and start-up status. Each is
// built on first use and lives until the process ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/filetime.hpp"

namespace cloudapi::kit {

inline constexpr const char* kDefaultVersion = "0.8.19";
inline constexpr const char* kLibraryVersion = "0.8.19";
inline constexpr const char* kExecutableBuildTime = "25-05-15 18:29:10";
inline constexpr const char* kLibraryBuildTime = "25-05-15 18:29:05";
inline constexpr const char* kServeArgument = "Start-Service";
inline constexpr int kExitRestartNow = 127;
inline constexpr int kExitFatal = 126;
// The data folder is locked by another serving process (or cannot be
// locked): starting again cannot help, so the supervisor ends too.
inline constexpr int kExitDataFolderBusy = 125;

// The stop flag only ever goes from false to true.
bool is_stop_requested();
void request_stop();

std::string get_version();
void set_version(std::string version);
std::string get_build_time();
void set_build_time(std::string build_time);

// The FORCED_VERSION environment variable when set, else the default version.
const std::string& forced_version();

FileTime get_process_start_time();
void set_process_start_time(FileTime time);

std::uint32_t current_process_id();

// The id of the serving process the supervisor started last.
std::optional<std::uint32_t> get_child_process_id();
void set_child_process_id(std::uint32_t pid);

struct StartupStatus {
    std::optional<std::string> message;
    bool ready = false;
    bool failed = false;
};

StartupStatus get_startup_status();
void set_startup_status(bool ready, bool failed, std::optional<std::string> message);

}  // namespace cloudapi::kit
