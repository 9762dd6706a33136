// The records the drive host exchanges with a file system's callbacks: file
// and volume information, volume parameters, responses of asynchronous
// operations, directory entries, change notifications and the table of
// callbacks. Layouts follow the host's wire records (a notification is 12
// bytes followed by its name), so callbacks fill them as they would on
// Windows, with one addition of this host: the file information carries the
// file's own mode where its storage keeps one, so a directory entry is 112
// bytes followed by its UTF-16 name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "drives/fuse_host/ntstatus.hpp"

namespace cloudapi::drives::fuse_host {

class FileSystem;

inline constexpr std::uint32_t FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr std::uint32_t INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

// Access rights a caller is granted at open.
inline constexpr std::uint32_t FILE_READ_DATA = 0x1;
inline constexpr std::uint32_t FILE_LIST_DIRECTORY = 0x1;
inline constexpr std::uint32_t FILE_WRITE_DATA = 0x2;
inline constexpr std::uint32_t FILE_APPEND_DATA = 0x4;
inline constexpr std::uint32_t FILE_EXECUTE = 0x20;
inline constexpr std::uint32_t FILE_READ_ATTRIBUTES = 0x80;
inline constexpr std::uint32_t FILE_WRITE_ATTRIBUTES = 0x100;
inline constexpr std::uint32_t DELETE_ACCESS = 0x10000;

// Create options.
inline constexpr std::uint32_t FILE_DIRECTORY_FILE = 0x1;
inline constexpr std::uint32_t FILE_NON_DIRECTORY_FILE = 0x40;

// Cleanup flags.
inline constexpr std::uint32_t FspCleanupDelete = 0x01;
inline constexpr std::uint32_t FspCleanupSetAllocationSize = 0x02;
inline constexpr std::uint32_t FspCleanupSetArchiveBit = 0x10;
inline constexpr std::uint32_t FspCleanupSetLastAccessTime = 0x20;
inline constexpr std::uint32_t FspCleanupSetLastWriteTime = 0x40;
inline constexpr std::uint32_t FspCleanupSetChangeTime = 0x80;

// Kinds of asynchronous responses.
inline constexpr std::uint32_t FspFsctlTransactReadKind = 5;
inline constexpr std::uint32_t FspFsctlTransactWriteKind = 6;
inline constexpr std::uint32_t FspFsctlTransactQueryDirectoryKind = 14;

// Change notification filters and actions.
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_FILE_NAME = 1;
inline constexpr std::uint32_t FILE_NOTIFY_CHANGE_DIR_NAME = 2;
inline constexpr std::uint32_t FILE_ACTION_ADDED = 1;
inline constexpr std::uint32_t FILE_ACTION_REMOVED = 2;
inline constexpr std::uint32_t FILE_ACTION_MODIFIED = 3;
inline constexpr std::uint32_t FILE_ACTION_RENAMED_OLD_NAME = 4;
inline constexpr std::uint32_t FILE_ACTION_RENAMED_NEW_NAME = 5;

// Marks FileInfo::UnixMode as given, so that a file of mode 000 shows so.
inline constexpr std::uint32_t kUnixModeKept = 0x10000;

struct FileInfo {
    std::uint32_t FileAttributes = 0;
    std::uint32_t ReparseTag = 0;
    std::uint64_t AllocationSize = 0;
    std::uint64_t FileSize = 0;
    std::uint64_t CreationTime = 0;
    std::uint64_t LastAccessTime = 0;
    std::uint64_t LastWriteTime = 0;
    std::uint64_t ChangeTime = 0;
    std::uint64_t IndexNumber = 0;
    std::uint32_t HardLinks = 0;
    std::uint32_t EaSize = 0;
    // This host's own addition: kUnixModeKept with the permission bits the
    // file has where its storage keeps them (0: the volume's modes alone).
    std::uint32_t UnixMode = 0;
    std::uint32_t Reserved = 0;

    bool operator==(const FileInfo&) const = default;
};
static_assert(sizeof(FileInfo) == 80);
// The same record under the names the members below use.
using FileInfoRecord = FileInfo;

struct VolumeInfo {
    std::uint64_t TotalSize = 0;
    std::uint64_t FreeSize = 0;
    std::uint16_t VolumeLabelLength = 0;
    char16_t VolumeLabel[32] = {};
};

struct VolumeParams {
    std::uint16_t Version = 0;
    std::uint16_t SectorSize = 0;
    std::uint16_t SectorsPerAllocationUnit = 0;
    std::uint16_t MaxComponentLength = 0;
    std::uint64_t VolumeCreationTime = 0;
    std::uint32_t VolumeSerialNumber = 0;
    std::uint32_t TransactTimeout = 0;
    std::uint32_t IrpTimeout = 0;
    std::uint32_t IrpCapacity = 0;
    // How long the kernel may keep names and attributes (entry and
    // attribute timeouts of the mount).
    std::uint32_t FileInfoTimeout = 0;
    bool CaseSensitiveSearch = false;
    bool CasePreservedNames = false;
    bool UnicodeOnDisk = false;
    bool PersistentAcls = false;
    bool ReparsePoints = false;
    bool ReparsePointsAccessCheck = false;
    bool NamedStreams = false;
    bool HardLinks = false;
    bool ExtendedAttributes = false;
    bool ReadOnlyVolume = false;
    bool PostCleanupWhenModifiedOnly = false;
    bool PassQueryDirectoryPattern = false;
    bool AlwaysUseDoubleBuffering = false;
    bool PassQueryDirectoryFileName = false;
    bool FlushAndPurgeOnCleanup = false;
    bool DeviceControl = false;
    bool UmFileContextIsUserContext2 = false;
    bool UmFileContextIsFullContext = false;
    bool AllowOpenInKernelMode = false;
    bool CasePreservedExtendedAttributes = false;
    bool WslFeatures = false;
    bool DirectoryMarkerAsNextOffset = false;
    bool RejectIrpPriorToTransact0 = false;
    bool SupportsPosixUnlinkRename = false;
    bool PostDispositionWhenNecessaryOnly = false;
    std::u16string Prefix;
    std::u16string FileSystemName;
    // The Linux side of access: the owner and mode bits every node shows,
    // and whether other users may reach the mount at all.
    std::uint32_t OwnerUid = 0;
    std::uint32_t OwnerGid = 0;
    std::uint32_t DirectoryMode = 0755;
    std::uint32_t FileMode = 0644;
    bool AllowOther = false;
};

struct IoStatusBlock {
    std::uint32_t Information = 0;
    NTSTATUS Status = STATUS_SUCCESS;
};

// The response of an asynchronous read, write or directory read.
struct TransactRsp {
    std::uint16_t Version = 0;
    std::uint16_t Size = 0;
    std::uint32_t Kind = 0;
    std::uint64_t Hint = 0;
    IoStatusBlock IoStatus;
    struct {
        struct {
            FileInfoRecord FileInfo;
        } Write;
    } Rsp;
};

// The operation being served on the calling thread.
struct OperationContext {
    TransactRsp* Response = nullptr;
};

// One directory entry; the name (UTF-16, no terminator) follows the record
// and Size counts both.
struct DirInfo {
    std::uint16_t Size = 0;
    FileInfoRecord FileInfo;
    std::uint8_t Padding[24] = {};

    char16_t* FileNameBuf() { return reinterpret_cast<char16_t*>(this + 1); }
    const char16_t* FileNameBuf() const { return reinterpret_cast<const char16_t*>(this + 1); }
};
static_assert(sizeof(DirInfo) == 112);

// One change notification; the name (UTF-16, no terminator, relative to the
// volume root and starting with a backslash) follows the record.
struct NotifyInfo {
    std::uint16_t Size = 0;
    std::uint32_t Filter = 0;
    std::uint32_t Action = 0;

    char16_t* FileNameBuf() { return reinterpret_cast<char16_t*>(this + 1); }
    const char16_t* FileNameBuf() const { return reinterpret_cast<const char16_t*>(this + 1); }
};
static_assert(sizeof(NotifyInfo) == 12);

// The callbacks of a file system. Names are NUL-terminated UTF-16 paths
// relative to the volume root ("\" is the root, "\a\b" a child of "a").
// An entry left null answers STATUS_INVALID_DEVICE_REQUEST.
struct Interface {
    NTSTATUS (*GetVolumeInfo)(FileSystem* fs, VolumeInfo* info) = nullptr;
    NTSTATUS (*SetVolumeLabel)(FileSystem* fs, const char16_t* label, VolumeInfo* info) = nullptr;
    NTSTATUS (*GetSecurityByName)(FileSystem* fs, const char16_t* name, std::uint32_t* attributes,
                                  void* descriptor, std::size_t* descriptor_size) = nullptr;
    NTSTATUS (*Open)(FileSystem* fs, const char16_t* name, std::uint32_t create_options,
                     std::uint32_t granted_access, void** file_context, FileInfo* info) = nullptr;
    // Answers the outcome of a requested delete, so that unlink and rmdir
    // report it (Windows drops it).
    NTSTATUS (*Cleanup)(FileSystem* fs, void* file_context, const char16_t* name,
                        std::uint32_t flags) = nullptr;
    void (*Close)(FileSystem* fs, void* file_context) = nullptr;
    NTSTATUS (*Read)(FileSystem* fs, void* file_context, void* buffer, std::uint64_t offset,
                     std::uint32_t length, std::uint32_t* transferred) = nullptr;
    NTSTATUS (*Write)(FileSystem* fs, void* file_context, const void* buffer,
                      std::uint64_t offset, std::uint32_t length, bool write_to_end_of_file,
                      bool constrained_io, std::uint32_t* transferred, FileInfo* info) = nullptr;
    NTSTATUS (*Flush)(FileSystem* fs, void* file_context, FileInfo* info) = nullptr;
    NTSTATUS (*GetFileInfo)(FileSystem* fs, void* file_context, FileInfo* info) = nullptr;
    NTSTATUS (*SetBasicInfo)(FileSystem* fs, void* file_context, std::uint32_t attributes,
                             std::uint64_t creation_time, std::uint64_t last_access_time,
                             std::uint64_t last_write_time, std::uint64_t change_time,
                             FileInfo* info) = nullptr;
    NTSTATUS (*SetFileSize)(FileSystem* fs, void* file_context, std::uint64_t new_size,
                            bool set_allocation_size, FileInfo* info) = nullptr;
    NTSTATUS (*Rename)(FileSystem* fs, void* file_context, const char16_t* name,
                       const char16_t* new_name, bool replace_if_exists) = nullptr;
    NTSTATUS (*GetSecurity)(FileSystem* fs, void* file_context, void* descriptor,
                            std::size_t* descriptor_size) = nullptr;
    NTSTATUS (*SetSecurity)(FileSystem* fs, void* file_context, std::uint32_t security_information,
                            const void* modification_descriptor) = nullptr;
    NTSTATUS (*ReadDirectory)(FileSystem* fs, void* file_context, const char16_t* pattern,
                              const char16_t* marker, void* buffer, std::uint32_t length,
                              std::uint32_t* transferred) = nullptr;
    NTSTATUS (*SetDelete)(FileSystem* fs, void* file_context, const char16_t* name,
                          bool delete_file) = nullptr;
    NTSTATUS (*CreateEx)(FileSystem* fs, const char16_t* name, std::uint32_t create_options,
                         std::uint32_t granted_access, std::uint32_t file_attributes,
                         const void* security_descriptor, std::uint64_t allocation_size,
                         const void* extra_buffer, std::uint32_t extra_length,
                         bool extra_buffer_is_reparse_point, void** file_context,
                         FileInfo* info) = nullptr;
    NTSTATUS (*OverwriteEx)(FileSystem* fs, void* file_context, std::uint32_t file_attributes,
                            bool replace_file_attributes, std::uint64_t allocation_size,
                            const void* ea, std::uint32_t ea_length, FileInfo* info) = nullptr;
    // The attributes of a name without opening it: Linux asks for them by
    // name on every look-up, where Windows opens the file.
    NTSTATUS (*GetFileInfoByName)(FileSystem* fs, const char16_t* name, FileInfo* info) = nullptr;
    // This host's own addition: a chmod. Gives the open file the permission
    // bits `mode` (0777) where its storage keeps them, and fills `info` as
    // it then is.
    NTSTATUS (*SetUnixMode)(FileSystem* fs, void* file_context, std::uint32_t mode, FileInfo* info) = nullptr;
    void (*DispatcherStopped)(FileSystem* fs, bool normally) = nullptr;
};

}  // namespace cloudapi::drives::fuse_host
