/*
 * Maps mount settings between API messages and the settings record. The two directions are not
 * mirror images: an incoming option is taken over as sent, while outgoing texts are mended and
 * joined by the mounted state and the failure reason, which the record does not hold and the
 * caller supplies.
 */
#include "grpc_server/mount_message.hpp"

#include "platform/os_text.hpp"

namespace cloudapi::grpc_server {

using settings::MountOptions;

MountOptions mount_options_from_message(const tavrin::MountOption& message) {
    MountOptions options;
    options.name = message.name();
    options.source_path = message.source_dir();
    options.mount_point = message.mount_point();
    options.read_only = message.read_only();
    options.uid = message.uid();
    options.gid = message.gid();
    options.permission = message.permissions();
    options.local_mount = message.local_mount();
    options.auto_mount = message.auto_mount();
    return options;
}

tavrin::MountPoint mount_point_message(const MountOptions& options, bool is_mounted,
                                      const std::string& fail_reason) {
    tavrin::MountPoint message;
    // Paths on disk may hold any bytes, but a protobuf string must be valid UTF-8. A mended path
    // can therefore differ from the stored one.
    message.set_mount_point(platform::utf8_lossy(options.mount_point));
    message.set_source_dir(platform::utf8_lossy(options.source_path));
    message.set_local_mount(options.local_mount);
    message.set_read_only(options.read_only);
    message.set_auto_mount(options.auto_mount);
    message.set_uid(options.uid);
    message.set_gid(options.gid);
    message.set_permissions(platform::utf8_lossy(options.permission));
    message.set_is_mounted(is_mounted);
    message.set_name(platform::utf8_lossy(options.name));
    message.set_fail_reason(platform::utf8_lossy(fail_reason));
    return message;
}

}  // namespace cloudapi::grpc_server
