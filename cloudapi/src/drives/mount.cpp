/*
 * Builds a volume from its mount options, attaches it to a folder and keeps it in the host's table
 * until it is unmounted or replaced. A mount first creates the context, file system and timer
 * without touching the table, then under the host's lock removes an earlier volume, attaches the
 * new one and starts its dispatcher. Replacing and unmounting share one way down: stop_volume ends
 * the activity, then let_go frees the volume or keeps it for callbacks that still run. The host's
 * lock guards the table.
 */
#include "drives/mount.hpp"

#include <unistd.h>

#include <charconv>
#include <mutex>
#include <vector>

#include "drives/cleanup_close.hpp"
#include "drives/mount_point.hpp"
#include "drives/notify.hpp"
#include "drives/open_create.hpp"
#include "drives/read_directory.hpp"
#include "drives/read_write.hpp"
#include "drives/setters.hpp"
#include "drives/volume_callbacks.hpp"
#include "kit/logging/logging.hpp"
#include "drives/fuse_host/utf16.hpp"

namespace cloudapi::drives {

using kit::CoreError;
using kit::ErrorKind;
using kit::FileTime;
using kit::Runtime;
using kit::VoidResult;
using kit::fail;
using kit::filetime_now;
using settings::MountOptions;
using vfs::get_file_system;

namespace pw = fuse_host;

namespace {

// Counted in UTF-16 units, not in bytes or characters.
constexpr std::size_t kMaxPrefixUnits = 192;

struct LoadedFlag {
    std::shared_mutex lock;
    bool loaded = false;
};

// A function-local static is created once, on first use, even when several threads arrive
// together; all calls share it.
LoadedFlag& loaded_flag() {
    static LoadedFlag flag;
    return flag;
}

CoreError status_error(std::string_view step, NTSTATUS status) {
    // Setting this bit is the standard way to carry an NTSTATUS in an HRESULT: 0xC0000022 becomes
    // 0xD0000022.
    const auto hresult = static_cast<std::uint32_t>(status) | 0x10000000u;
    return CoreError(ErrorKind::GeneralFailure,
                     fmt::format("{} failed: error {:#010x} (NTSTATUS {})", step, hresult, status));
}

struct AccessBits {
    std::uint32_t directory_mode = 0755;
    std::uint32_t file_mode = 0644;
    bool allow_other = false;
};

// The permission text is an octal mode ("750", "0777"), which folders and
// files take as given (0777 shows files that can be run); others may reach
// the volume only when it grants them something.
AccessBits access_of(std::string_view permission) {
    AccessBits bits;
    std::uint32_t mode = 0;
    const auto* end = permission.data() + permission.size();
    const auto [rest, error] = std::from_chars(permission.data(), end, mode, 8);
    // Text that is empty, not octal to its last character or above 0777 leaves the defaults in
    // place, with no access for others. "0888" stops at the first 8 and is rejected; "750" is
    // accepted but grants others nothing, while "755" sets allow_other.
    if (permission.empty() || error != std::errc{} || rest != end || mode > 0777) return bits;
    bits.directory_mode = mode;
    bits.file_mode = mode;
    bits.allow_other = (mode & 0007) != 0;
    return bits;
}

// The timer goes first because its callback holds a plain pointer to the file system. Both members
// are checked, as a volume may lack either.
void stop_volume(MountedVolume& volume) {
    if (volume.timer) volume.timer->close();
    if (volume.file_system) volume.file_system->stop_dispatcher();
}

// A stopped volume is freed, unless callbacks that never returned (their
// requests answered by their deadlines) still use it: then it is kept for
// the life of the process rather than freed under them.
void let_go(MountedVolume volume, const std::string& mount_point) {
    // Returning here frees the volume, since the parameter owns it and is destroyed with the call.
    if (!volume.file_system || !volume.file_system->has_unfinished_callbacks()) return;
    static std::mutex kept_lock;
    // Nothing is ever taken out of this list. It has its own lock because unmount_winfsp calls
    // let_go without holding the host's.
    static std::vector<MountedVolume> kept;
    TV_WARN(kTarget, "unmounted {} keeps its volume: callbacks still run", mount_point);
    std::lock_guard guard(kept_lock);
    kept.push_back(std::move(volume));
}

}  // namespace

VoidResult load_winfsp_dll() {
    LoadedFlag& flag = loaded_flag();
    {
        std::shared_lock guard(flag.lock);
        if (flag.loaded) return {};
    }
    // Probed without the lock. Only success is stored, so after a failure the next call tries
    // again, and two threads that both succeed merely set the flag twice.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        return fail(ErrorKind::GeneralFailure, "error init winfsp, please install winfsp first!");
    }
    std::unique_lock guard(flag.lock);
    flag.loaded = true;
    return {};
}

pw::VolumeParams volume_params(const MountOptions& options, FileTime now) {
    pw::VolumeParams params;
    params.Version = 0;
    params.SectorSize = 4096;
    params.SectorsPerAllocationUnit = 1;
    params.VolumeCreationTime = now;
    params.FileInfoTimeout = kFileInfoTimeoutMs;
    params.CaseSensitiveSearch = true;
    params.CasePreservedNames = true;
    params.UnicodeOnDisk = true;
    params.PersistentAcls = true;
    params.ReadOnlyVolume = options.read_only;
    params.PostCleanupWhenModifiedOnly = true;
    params.PassQueryDirectoryPattern = true;
    params.AlwaysUseDoubleBuffering = true;
    params.FlushAndPurgeOnCleanup = true;
    params.UmFileContextIsUserContext2 = true;
    // Besides naming the volume, the prefix decides the device: mount_winfsp picks the disk device
    // when it is empty and the network device otherwise.
    if (!options.local_mount) {
        params.Prefix = pw::utf8_to_utf16("\\Tavrin\\" + options.name);
        if (params.Prefix.size() > kMaxPrefixUnits) params.Prefix.resize(kMaxPrefixUnits);
    }
    params.FileSystemName = u"Quilmar";
    // Zero means that no owner was given, so the user of this process is taken; the group below
    // follows the same rule.
    params.OwnerUid = options.uid != 0 ? options.uid : ::getuid();
    params.OwnerGid = options.gid != 0 ? options.gid : ::getgid();
    const AccessBits bits = access_of(options.permission);
    params.DirectoryMode = bits.directory_mode;
    params.FileMode = bits.file_mode;
    params.AllowOther = bits.allow_other;
    return params;
}

const pw::Interface& drive_interface() {
    // Built once and kept for the life of the process, so the address that mount_winfsp hands to
    // each file system stays valid.
    static const pw::Interface table = [] {
        pw::Interface t;
        t.GetVolumeInfo = get_volume_info;
        t.SetVolumeLabel = set_volume_label;
        t.GetSecurityByName = get_security_by_name;
        t.Open = open;
        t.Cleanup = cleanup;
        t.Close = close;
        t.Read = read;
        t.Write = write;
        t.Flush = flush;
        t.GetFileInfo = get_file_info_callback;
        t.SetBasicInfo = set_basic_info;
        t.SetFileSize = set_file_size;
        t.SetUnixMode = set_unix_mode;
        t.Rename = rename;
        t.GetSecurity = get_security;
        t.SetSecurity = set_security;
        t.ReadDirectory = read_directory;
        t.SetDelete = set_delete;
        t.CreateEx = create_ex;
        t.OverwriteEx = overwrite_ex;
        t.GetFileInfoByName = get_file_info_by_name;
        return t;
    }();
    return table;
}

// Until the host's lock is taken, a failure leaves an earlier volume at this mount point
// untouched. After that the earlier one is stopped and removed first, so a later failure leaves
// the mount point without a volume.
VoidResult mount_winfsp(DriveHost& host, const MountOptions& options) {
    auto folder = resolve_mount_point(options.mount_point);
    if (!folder) return fail(folder.error());
    const pw::VolumeParams params = volume_params(options, filetime_now());

    auto context = std::make_shared<DriveContext>();
    context->source_path = options.source_path;
    context->read_only = options.read_only;
    context->file_system = get_file_system();
    context->runtime = std::make_shared<Runtime>("drive-" + options.name);

    MountedVolume volume;
    volume.context = context;
    const std::u16string device = params.Prefix.empty() ? u"WinFsp.Disk" : u"WinFsp.Net";
    if (const NTSTATUS status = pw::FileSystem::create(device, params, &drive_interface(), volume.file_system);
        !pw::nt_success(status)) {
        return fail(status_error("create file system", status));
    }
    // A plain pointer that owns nothing: the context lives as long as the volume's shared pointer
    // to it, which is why the two are kept together in MountedVolume.
    volume.file_system->UserContext = context.get();
    pw::FileSystem* fs = volume.file_system.get();
    // The captured pointer stays good when the volume is moved into the table, as moving a
    // unique_ptr does not move the object it owns.
    volume.timer = std::make_unique<platform::ThreadpoolTimer>([fs] { notify_timer_callback(fs); });
    volume.timer->set(std::chrono::microseconds(50), std::chrono::milliseconds(500));

    // Held to the end, so that two mounts at the same mount point cannot both find it empty; other
    // mounts and unmounts of this host wait meanwhile.
    std::unique_lock guard(host.lock);
    if (auto earlier = host.file_systems.find(options.mount_point); earlier != host.file_systems.end()) {
        stop_volume(earlier->second);
        MountedVolume replaced = std::move(earlier->second);
        // The old entry has to go, because the emplace further down would not overwrite an
        // existing key.
        host.file_systems.erase(earlier);
        let_go(std::move(replaced), options.mount_point);
    }
    if (auto ready = prepare_mount_folder(*folder); !ready) {
        // The timer is already set by now, so each failing step from here on closes it before the
        // volume is destroyed on return.
        volume.timer->close();
        return fail(ready.error());
    }
    if (const NTSTATUS status = fs->set_mount_point(folder->string()); !pw::nt_success(status)) {
        volume.timer->close();
        return fail(status_error("set mount point " + folder->string(), status));
    }
    if (const NTSTATUS status = fs->start_dispatcher(0); !pw::nt_success(status)) {
        stop_volume(volume);
        return fail(status_error("start dispatcher", status));
    }
    // The key is the mount point as the options spell it, not the resolved folder, so
    // unmount_winfsp must be given the same text.
    host.file_systems.emplace(options.mount_point, std::move(volume));
    TV_INFO(kTarget, "mounted {} at {}", options.source_path, folder->string());
    return {};
}

bool unmount_winfsp(DriveHost& host, const std::string& mount_point) {
    MountedVolume volume;
    {
        std::unique_lock guard(host.lock);
        auto it = host.file_systems.find(mount_point);
        if (it == host.file_systems.end()) return false;
        // Taken out of the table under the lock but stopped after it is released, so that draining
        // requests does not hold up other mounts. A second unmount of the same mount point finds
        // nothing and returns false.
        volume = std::move(it->second);
        host.file_systems.erase(it);
    }
    stop_volume(volume);
    let_go(std::move(volume), mount_point);
    return true;
}

}  // namespace cloudapi::drives
