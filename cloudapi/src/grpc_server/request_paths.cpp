/*
 * Checks the path-carrying fields of a request against a fixed table of method and field pairs.
 * check_request_paths picks the rows of the called method and hands each field name to
 * check_field, which looks the field up through protobuf reflection, so no message type is named
 * here. Dotted names are followed by recursion, one message level per call, until a string is
 * reached and given to check_request_path. The first refusal travels back unchanged and ends the
 * check. Nothing is modified, and the table is the only shared data.
 */
#include "grpc_server/request_paths.hpp"

#include <string>

#include <google/protobuf/descriptor.h>

#include "grpc_server/handler_support.hpp"

namespace cloudapi::grpc_server {

using kit::VoidResult;

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Method and field names are compared exactly, and a method with several path fields has one row
// for each. Rows are tried from top to bottom, so for "FindFileByPath" a refused "parent_path" is
// reported before "path" is looked at.
constexpr PathField kPathFields[] = {
    {"GetSubFiles", "path"},
    {"GetSearchResults", "path"},
    {"FindFileByPath", "parent_path"},
    {"FindFileByPath", "path"},
    {"CreateFolder", "parent_path"},
    {"CreateEncryptedFolder", "parent_path"},
    {"UnlockEncryptedFile", "path"},
    {"LockEncryptedFile", "path"},
    {"RenameFile", "the_file_path"},
    {"RenameFiles", "rename_files.the_file_path"},
    {"MoveFile", "the_file_paths"},
    {"MoveFile", "dest_path"},
    {"CopyFile", "the_file_paths"},
    {"CopyFile", "dest_path"},
    {"DeleteFile", "path"},
    {"DeleteFilePermanently", "path"},
    {"DeleteFiles", "path"},
    {"DeleteFilesPermanently", "path"},
    {"AddOfflineFiles", "to_folder"},
    {"ListOfflineFilesByPath", "path"},
    {"AddSharedLink", "to_folder"},
    {"GetFileDetailProperties", "path"},
    {"GetSpaceInfo", "path"},
    {"GetCloudMemberships", "path"},
    {"GetOriginalPath", "path"},
    {"GetMetaData", "path"},
    {"CreateFile", "parent_path"},
    {"AddMountPoint", "source_dir"},
    {"UpdateMountPoint", "new_mount_option.source_dir"},
    {"SetDirCacheTimeSecs", "path"},
    {"GetEffectiveDirCacheTimeSecs", "path"},
    {"ForceExpireDirCache", "path"},
    {"GetReferencedEntryPaths", "path"},
    {"BackupGetStatus", "value"},
    {"BackupAdd", "source_path"},
    {"BackupAdd", "destinations.destination_path"},
    {"BackupRemove", "value"},
    {"BackupUpdate", "source_path"},
    {"BackupUpdate", "destinations.destination_path"},
    {"BackupAddDestination", "source_path"},
    {"BackupAddDestination", "destinations.destination_path"},
    {"BackupRemoveDestination", "source_path"},
    {"BackupRemoveDestination", "destinations.destination_path"},
    {"BackupSetEnabled", "source_path"},
    {"BackupSetFileSystemWatchEnabled", "source_path"},
    {"BackupUpdateStrategies", "source_path"},
    {"BackupRestartWalkingThrough", "value"},
    {"SyncFileChangesFromCloud", "path"},
    {"StartCloudEventListener", "path"},
    {"StopCloudEventListener", "path"},
    {"WalkThroughFolderTest", "path"},
};

// Checks the string values that `field` (dotted, below `message`) names.
VoidResult check_field(const Message& message, std::string_view field) {
    // Splits off the first name: "rename_files.the_file_path" gives name "rename_files" and rest
    // "the_file_path", while "path" has no dot and is taken whole.
    const auto dot = field.find('.');
    const std::string name(field.substr(0, dot));
    const FieldDescriptor* descriptor = message.GetDescriptor()->FindFieldByName(name);
    // A name that the message type lacks counts as passed, so a row takes effect only when it
    // matches the proto field name exactly.
    if (!descriptor) return {};
    const auto* reflection = message.GetReflection();
    const bool nested = dot != std::string_view::npos;
    // Reflection accessors must match the field's type, so the type is settled before any value is
    // read.
    if (nested && descriptor->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return {};
    if (!nested && descriptor->cpp_type() != FieldDescriptor::CPPTYPE_STRING) return {};
    const std::string_view rest = nested ? field.substr(dot + 1) : std::string_view{};
    // An index below 0 stands for a singular field, which needs other accessors than an item of a
    // repeated one.
    auto check_one = [&](int index) -> VoidResult {
        if (nested) {
            const Message& inner = index < 0 ? reflection->GetMessage(message, descriptor)
                                             : reflection->GetRepeatedMessage(message, descriptor, index);
            return check_field(inner, rest);
        }
        // The returned reference may point into scratch, so scratch has to live until the check is
        // done.
        std::string scratch;
        const std::string& value = index < 0
                                       ? reflection->GetStringReference(message, descriptor, &scratch)
                                       : reflection->GetRepeatedStringReference(message, descriptor, index, &scratch);
        return check_request_path(value);
    };
    if (!descriptor->is_repeated()) {
        // An unset submessage holds no paths to check; a singular string is checked even when it
        // is empty.
        if (nested && !reflection->HasField(message, descriptor)) return {};
        return check_one(-1);
    }
    // With no items the loop does not run and the field passes.
    const int count = reflection->FieldSize(message, descriptor);
    for (int i = 0; i < count; ++i) {
        if (auto checked = check_one(i); !checked) return checked;
    }
    return {};
}

}  // namespace

// The span views a static array, so it stays valid for the whole run.
std::span<const PathField> request_path_fields() { return kPathFields; }

VoidResult check_request_paths(std::string_view method, const google::protobuf::Message& request) {
    for (const auto& listed : kPathFields) {
        if (listed.method != method) continue;
        if (auto checked = check_field(request, listed.field); !checked) return checked;
    }
    return {};
}

}  // namespace cloudapi::grpc_server
