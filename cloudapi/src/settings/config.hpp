// "config.toml" in the data folder: the web front's settings and the list of
// configured mount points. Read once at start-up by load_config(); written
// whole from the records (never patched), atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core_error.hpp"

namespace cloudapi::settings {

using kit::Result;
using kit::VoidResult;

// Fields in the order they are written.
struct WebConfig {
    std::string www_root = "./wwwroot";
    std::uint16_t http_port = 19798;
    std::uint16_t https_port = 19799;
    std::optional<std::string> cert_file;
    std::optional<std::string> key_file;
    std::string webdav_root = "/";
    bool webdav_readonly = false;
    bool webdav_enable_guest = false;

    bool operator==(const WebConfig&) const = default;
};

// The name of a mount point that has none: "Tavrin".
std::string default_mount_name();

// One configured mount point; fields in the order they are written.
struct MountOptions {
    std::string name = default_mount_name();
    std::string source_path;   // folder of the virtual tree shown as the drive's root
    std::string mount_point;   // where it is mounted; the mount table's key
    bool read_only = false;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string permission;
    bool local_mount = false;  // a local disk rather than a network-style share
    bool auto_mount = false;   // mounted at start-up

    bool operator==(const MountOptions&) const = default;
};

struct TomlConfig {
    WebConfig webconfig;
    std::optional<std::vector<MountOptions>> mount_points;

    bool operator==(const TomlConfig&) const = default;
};

// Every default of WebConfig and no mount points.
TomlConfig default_toml_config();

// Reads a TOML document: `webconfig` (a table, each key optional) and an
// optional `mount_points` array of tables (or of nine-value arrays in field
// order); every mount point key but `name` required. Unknown keys are
// ignored; a wrong kind or an out-of-range integer fails the whole document
// (TomlDeserialze).
Result<TomlConfig> deserialize_toml_config(std::string_view text);

// The file text: the [webconfig] table with its present keys, then one
// [[mount_points]] table per mount point, all keys in field order; no
// mount_points key at all while the list is absent. Fails (TomlSerialze) on
// text that is not valid UTF-8.
Result<std::string> serialize_toml_config(const TomlConfig& config);

// Writes the whole file at `path`, creating its parent folders, replacing the
// old file in one atomic step. TomlSerialze, NotDirectory (no parent), Io.
// Blocking file I/O: coroutines run it on the blocking pool.
VoidResult write_config_file(const std::filesystem::path& path, const TomlConfig& config);

// The process-wide holder of the loaded "config.toml".
class ConfigFile {
public:
    explicit ConfigFile(std::filesystem::path path);

    // The data folder joined with "config.toml", fixed when the holder is built.
    const std::filesystem::path& path() const { return path_; }

    // A copy of the loaded configuration; absent until load_config() has run.
    std::optional<TomlConfig> config() const;

    // Replaces the whole configuration.
    void set_config(TomlConfig config);

    // Stores a new mount point list (an empty list is stored as absent): reads
    // the file again and replaces only its mount points, so that settings
    // edited by hand while the service runs stay (comments and unknown keys
    // do not: the file is written whole from what it holds); a file that is
    // gone is written from what was loaded. The loaded web settings stay as
    // they were until the next start. Calls run one at a time, so the file
    // always ends up with the latest list. GeneralFailure "config not loaded"
    // before load_config(); GeneralFailure "config.toml changed on disk and
    // cannot be read: <reason>; the mount was not saved" for a file that no
    // longer reads; otherwise write_config_file's errors. On a failure memory
    // and file keep the old list. Blocking file I/O: coroutines run it on the
    // blocking pool.
    VoidResult store_mount_points(std::vector<MountOptions> mount_points);

private:
    const std::filesystem::path path_;
    mutable std::shared_mutex lock_;
    std::optional<TomlConfig> config_;
    std::mutex save_mutex_;
};

// The holder, built on first use with the data folder of that moment.
ConfigFile& config_file();

// Start-up step: reads "config.toml" into config_file(). When the file is
// missing, unreadable, not UTF-8 or invalid, logs a warning, keeps an
// existing file as "config.toml.bad", writes the default configuration and
// uses it. Fails only when the defaults cannot be written; nothing is stored
// then. Blocking file I/O: coroutines run it on the blocking pool.
VoidResult load_config();

}  // namespace cloudapi::settings
