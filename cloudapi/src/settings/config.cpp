/*
 * Turns the text of config.toml into a TomlConfig and back, and holds the loaded one in a
 * process-wide ConfigFile. Both directions list their keys as small steps that in_order runs left
 * to right until one fails, so a bad value ends the whole read or write with that value's error.
 * load_config fills the holder at start-up, and store_mount_points refuses to work before that. A
 * save reads the file again, swaps the mount points, writes the file and then updates memory. Two
 * locks share the work: one queues the saves, the other guards the copy that readers take.
 */
#include "settings/config.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kit/data_dir.hpp"
#include "kit/logging/logging.hpp"
#include "settings/text_file.hpp"
#include "settings/toml_form.hpp"
#include "kit/atomic_file.hpp"
#include "kit/private_files.hpp"
#include "kit/text_forms.hpp"

namespace cloudapi::settings {

using kit::ErrorKind;
using kit::Result;
using kit::VoidResult;
using kit::debug_quoted;
using kit::fail;
using kit::get_data_dir;
using kit::io_error;
using kit::set_aside_bad_file;
using kit::write_file_atomically;

namespace {

constexpr std::string_view kLogTarget = "cloudapi::config";

// Runs the steps in order and stops at the first failure.
template <class... Steps>
VoidResult in_order(Steps&&... steps) {
    // A default VoidResult is a success, so an empty list of steps succeeds. The fold over &&
    // short-circuits: if the third of eight steps fails, the other five are not called and the
    // third's error is returned, while the fields set by the first two keep their new values.
    VoidResult result;
    (void)((result = steps(), result.has_value()) && ...);
    return result;
}

// ---- reading ------------------------------------------------------------------

VoidResult read_as(const toml::value& value, std::string& out) {
    auto text = toml_read_string(value);
    if (!text) {
        return fail(std::move(text.error()));
    }
    out = std::move(*text);
    return {};
}

// The field's type picks the overload, so the step builders need no case for optional strings.
// Reading into a local first leaves `out` untouched when the value is not a string.
VoidResult read_as(const toml::value& value, std::optional<std::string>& out) {
    std::string text;
    if (auto read = read_as(value, text); !read) {
        return read;
    }
    out = std::move(text);
    return {};
}

VoidResult read_as(const toml::value& value, bool& out) {
    auto flag = toml_read_bool(value);
    if (!flag) {
        return fail(std::move(flag.error()));
    }
    out = *flag;
    return {};
}

VoidResult read_as(const toml::value& value, std::uint16_t& out) {
    auto n = toml_read_unsigned<std::uint16_t>(value, "u16");
    if (!n) {
        return fail(std::move(n.error()));
    }
    out = *n;
    return {};
}

VoidResult read_as(const toml::value& value, std::uint32_t& out) {
    auto n = toml_read_unsigned<std::uint32_t>(value, "u32");
    if (!n) {
        return fail(std::move(n.error()));
    }
    out = *n;
    return {};
}

// A key that may be missing: `out` keeps its default then.
template <class T>
auto optional_key(const toml::value& table, std::string_view key, T& out) {
    // The lambda holds references to the table and the field, so it must run while both are alive.
    // The lookup happens when in_order calls the step, not when the step is built.
    return [&table, key, &out]() -> VoidResult {
        const toml::value* member = toml_member(table, key);
        return member ? read_as(*member, out) : VoidResult{};
    };
}

template <class T>
auto required_key(const toml::value& table, std::string_view key, T& out) {
    // Since the lookup waits until the step runs, the error names the first missing key in the
    // order the caller listed them, and only if the steps before it succeeded.
    return [&table, key, &out]() -> VoidResult {
        const toml::value* member = toml_member(table, key);
        if (!member) {
            return fail(toml_missing_field(table, key));
        }
        return read_as(*member, out);
    };
}

// There is no bounds check here: the caller must have compared the array's size with the highest
// index it passes.
template <class T>
auto positional(const toml::array& values, std::size_t index, T& out) {
    return [&values, index, &out]() { return read_as(values[index], out); };
}

// Every key is optional, so an empty [webconfig] table is valid and gives the defaults of
// WebConfig. The table itself must be there, which deserialize_toml_config checks.
Result<WebConfig> read_web_config(const toml::value& value) {
    if (auto table = toml_expect_table(value, "struct WebConfig"); !table) {
        return fail(std::move(table.error()));
    }
    WebConfig web;
    auto read = in_order(optional_key(value, "www_root", web.www_root),
                         optional_key(value, "http_port", web.http_port),
                         optional_key(value, "https_port", web.https_port),
                         optional_key(value, "cert_file", web.cert_file),
                         optional_key(value, "key_file", web.key_file),
                         optional_key(value, "webdav_root", web.webdav_root),
                         optional_key(value, "webdav_readonly", web.webdav_readonly),
                         optional_key(value, "webdav_enable_guest", web.webdav_enable_guest));
    if (!read) {
        return fail(std::move(read.error()));
    }
    return web;
}

// A new field of MountOptions has to be added in step with this count, the "9 elements" text, the
// table keys, the positional list and the writer in serialize_toml_config.
constexpr std::size_t kMountOptionsFields = 9;

// A mount point is a table, or an array of its nine values in field order.
Result<MountOptions> read_mount_options(const toml::value& value) {
    MountOptions mount;
    VoidResult read;
    if (value.is_table()) {
        // Only the name may be left out here, and it then keeps the default from MountOptions. The
        // array form has no such gap, because a missing value would shift all that follow.
        read = in_order(optional_key(value, "name", mount.name),
                        required_key(value, "source_path", mount.source_path),
                        required_key(value, "mount_point", mount.mount_point),
                        required_key(value, "read_only", mount.read_only),
                        required_key(value, "uid", mount.uid),
                        required_key(value, "gid", mount.gid),
                        required_key(value, "permission", mount.permission),
                        required_key(value, "local_mount", mount.local_mount),
                        required_key(value, "auto_mount", mount.auto_mount));
    } else if (value.is_array()) {
        const toml::array& values = value.as_array();
        // This check is what makes the fixed indexes 0 to 8 below valid. An array of eight values
        // ends here with an error instead of being read past its end.
        if (values.size() != kMountOptionsFields) {
            return fail(toml_invalid_length(value, values.size(),
                                            "struct MountOptions with 9 elements"));
        }
        read = in_order(positional(values, 0, mount.name), positional(values, 1, mount.source_path),
                        positional(values, 2, mount.mount_point),
                        positional(values, 3, mount.read_only), positional(values, 4, mount.uid),
                        positional(values, 5, mount.gid), positional(values, 6, mount.permission),
                        positional(values, 7, mount.local_mount),
                        positional(values, 8, mount.auto_mount));
    } else {
        return fail(toml_invalid_type(value, "struct MountOptions"));
    }
    if (!read) {
        return fail(std::move(read.error()));
    }
    return mount;
}

// One bad entry fails the whole list, and through deserialize_toml_config the whole file. Skipping
// it instead would make the next save drop that mount from the file.
Result<std::vector<MountOptions>> read_mount_points(const toml::value& value) {
    if (!value.is_array()) {
        return fail(toml_invalid_type(value, "a sequence"));
    }
    std::vector<MountOptions> mounts;
    for (const auto& element : value.as_array()) {
        auto mount = read_mount_options(element);
        if (!mount) {
            return fail(std::move(mount.error()));
        }
        mounts.push_back(std::move(*mount));
    }
    return mounts;
}

// ---- writing ------------------------------------------------------------------

VoidResult write_key(std::string& out, std::string_view key, std::string_view text) {
    // Quoting can fail, and nothing has been added to `out` by then, so a failed key leaves no
    // half-written line.
    auto quoted = toml_quoted(text);
    if (!quoted) {
        return fail(std::move(quoted.error()));
    }
    out += fmt::format("{} = {}\n", key, *quoted);
    return {};
}

// Pass strings as std::string or std::string_view: a bare string literal would pick this overload,
// because pointer to bool is a standard conversion and beats the constructor of string_view.
VoidResult write_key(std::string& out, std::string_view key, bool flag) {
    out += fmt::format("{} = {}\n", key, flag ? "true" : "false");
    return {};
}

VoidResult write_key(std::string& out, std::string_view key, std::uint32_t n) {
    out += fmt::format("{} = {}\n", key, n);
    return {};
}

// The step keeps a reference to `value`. A temporary passed as the value lives until the end of
// the full expression, so such a step must be run by in_order in the same statement and not stored
// for later.
template <class T>
auto key_line(std::string& out, std::string_view key, const T& value) {
    return [&out, key, &value]() { return write_key(out, key, value); };
}

// An empty optional writes no line at all. Reading treats the missing key as unset, so the state
// survives a round trip, which an empty string in its place would not do.
auto key_line_if_present(std::string& out, std::string_view key,
                         const std::optional<std::string>& value) {
    return [&out, key, &value]() { return value ? write_key(out, key, *value) : VoidResult{}; };
}

}  // namespace

std::string default_mount_name() {
    return "Tavrin";
}

TomlConfig default_toml_config() {
    return TomlConfig{};
}

Result<TomlConfig> deserialize_toml_config(std::string_view text) {
    auto document = parse_toml_document(text);
    if (!document) {
        return fail(std::move(document.error()));
    }
    // The webconfig table is mandatory while mount_points may be missing, so an empty file is an
    // error and not a set of defaults.
    const toml::value* web = toml_member(*document, "webconfig");
    if (!web) {
        return fail(toml_missing_field(*document, "webconfig"));
    }
    TomlConfig config;
    auto webconfig = read_web_config(*web);
    if (!webconfig) {
        return fail(std::move(webconfig.error()));
    }
    config.webconfig = std::move(*webconfig);
    if (const toml::value* mounts = toml_member(*document, "mount_points")) {
        auto mount_points = read_mount_points(*mounts);
        if (!mount_points) {
            return fail(std::move(mount_points.error()));
        }
        config.mount_points = std::move(*mount_points);
    }
    return config;
}

Result<std::string> serialize_toml_config(const TomlConfig& config) {
    std::string out = "[webconfig]\n";
    const WebConfig& web = config.webconfig;
    // The ports are widened to 32 bits on purpose: a std::uint16_t converts equally well to bool
    // and to std::uint32_t, which would make the write_key call ambiguous.
    auto written = in_order(key_line(out, "www_root", web.www_root),
                            key_line(out, "http_port", std::uint32_t{web.http_port}),
                            key_line(out, "https_port", std::uint32_t{web.https_port}),
                            key_line_if_present(out, "cert_file", web.cert_file),
                            key_line_if_present(out, "key_file", web.key_file),
                            key_line(out, "webdav_root", web.webdav_root),
                            key_line(out, "webdav_readonly", web.webdav_readonly),
                            key_line(out, "webdav_enable_guest", web.webdav_enable_guest));
    if (!written) {
        return fail(std::move(written.error()));
    }
    // No list and an empty list both write no block. Otherwise two mounts give two
    // [[mount_points]] headers, and TOML assigns the keys after a header to that entry, so these
    // blocks must follow the webconfig keys.
    for (const MountOptions& mount : config.mount_points.value_or(std::vector<MountOptions>{})) {
        out += "\n[[mount_points]]\n";
        written = in_order(key_line(out, "name", mount.name),
                           key_line(out, "source_path", mount.source_path),
                           key_line(out, "mount_point", mount.mount_point),
                           key_line(out, "read_only", mount.read_only),
                           key_line(out, "uid", mount.uid), key_line(out, "gid", mount.gid),
                           key_line(out, "permission", mount.permission),
                           key_line(out, "local_mount", mount.local_mount),
                           key_line(out, "auto_mount", mount.auto_mount));
        if (!written) {
            return fail(std::move(written.error()));
        }
    }
    return out;
}

VoidResult write_config_file(const std::filesystem::path& path, const TomlConfig& config) {
    // The text is complete before the disk is touched, so a value that cannot be written leaves
    // the present file as it was.
    auto text = serialize_toml_config(config);
    if (!text) {
        return fail(std::move(text.error()));
    }
    // A path that ends in a slash, such as "conf/", has no file name and is refused here too.
    if (path.empty() || !path.has_filename()) {
        return fail(ErrorKind::NotDirectory,
                    "can't file parent path of config file " + debug_quoted(path.native()));
    }
    // A bare file name lives in the current folder, which exists.
    if (const std::filesystem::path parent = path.parent_path(); !parent.empty()) {
        if (auto made = kit::make_private_folders(parent); !made) {
            return fail(made.error());
        }
    }
    return write_file_atomically(path, *text);
}

ConfigFile::ConfigFile(std::filesystem::path path) : path_(std::move(path)) {}

// Returns a copy, so the caller can use it without the lock while another thread replaces the
// configuration.
std::optional<TomlConfig> ConfigFile::config() const {
    std::shared_lock guard(lock_);
    return config_;
}

void ConfigFile::set_config(TomlConfig config) {
    std::unique_lock guard(lock_);
    config_ = std::move(config);
}

VoidResult ConfigFile::store_mount_points(std::vector<MountOptions> mount_points) {
    // Held from the read of the file to the update of memory. Without it two saves could both read
    // the old file, and the later write would undo the earlier one. lock_ is taken just briefly
    // inside it, so readers do not wait for the disk.
    std::lock_guard one_at_a_time(save_mutex_);
    std::optional<TomlConfig> loaded = config();
    if (!loaded) {
        return fail(ErrorKind::GeneralFailure, "config not loaded");
    }
    // What the file holds now, edited by hand while the service runs or
    // not: only its mount points are replaced. A file that is gone is
    // written afresh from what was loaded.
    TomlConfig on_disk = std::move(*loaded);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present. Reading it then
    // fails and the save stops, instead of replacing the link with a new file.
    if (std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) {
        auto text = read_utf8_file(path_);
        auto read = text ? deserialize_toml_config(*text) : Result<TomlConfig>(fail(text.error()));
        if (!read) {
            return fail(ErrorKind::GeneralFailure,
                        fmt::format("config.toml changed on disk and cannot be read: {}; the mount was not saved",
                                    read.error().display()));
        }
        on_disk = std::move(*read);
    }
    // An empty list is stored as none, the same state a file without mount_points gives when it is
    // read.
    std::optional<std::vector<MountOptions>> stored;
    if (!mount_points.empty()) {
        stored = std::move(mount_points);
    }
    on_disk.mount_points = stored;
    // The file comes first: when the write fails, memory keeps the old mount points and still
    // agrees with what was last saved.
    if (auto written = write_config_file(path_, on_disk); !written) {
        return written;
    }
    // The running service keeps the web settings it started with.
    std::unique_lock guard(lock_);
    // The dereference is valid because config_ was found set above, and set_config replaces it
    // with another value but does not clear it. `stored` was copied into on_disk, so it can be
    // moved from here.
    config_->mount_points = std::move(stored);
    return {};
}

// The path is fixed at the first call, so the data folder must be set before that. start_system
// calls set_data_dir ahead of load_config for this reason; a later change of folder would not move
// the file.
ConfigFile& config_file() {
    static ConfigFile instance(get_data_dir() / "config.toml");
    return instance;
}

VoidResult load_config() {
    ConfigFile& holder = config_file();
    auto text = read_utf8_file(holder.path());
    // A failed read and a failed parse end in the same Result, so both take the fallback below.
    auto loaded = text ? deserialize_toml_config(*text) : Result<TomlConfig>(fail(text.error()));
    if (loaded) {
        holder.set_config(std::move(*loaded));
        return {};
    }
    // A first start has no file yet. A file that is there but unreadable is
    // kept aside, never overwritten (its mount points above all), and logged
    // as an error so that the default sinks show it: the service goes on with
    // the defaults and the user must learn why.
    std::error_code ec;
    // Here too a dangling link counts as a file that is there, so it takes the error branch and
    // not that of a first start.
    if (!std::filesystem::exists(std::filesystem::symlink_status(holder.path(), ec))) {
        TV_WARN(kLogTarget, "error loading config {}", loaded.error().diagnostic());
    } else {
        const auto aside = set_aside_bad_file(holder.path());
        TV_ERROR(kLogTarget, "error loading config {}: {}{}", holder.path().string(),
                 loaded.error().diagnostic(),
                 aside ? fmt::format("; set aside as {}", aside->string()) : std::string());
    }

    TomlConfig defaults = default_toml_config();
    // Writing the defaults gives the user a file to edit. If that fails, the holder stays empty
    // and the error goes to start_system, which then returns before the web server is started.
    if (auto written = write_config_file(holder.path(), defaults); !written) {
        return written;
    }
    holder.set_config(std::move(defaults));
    return {};
}

}  // namespace cloudapi::settings
