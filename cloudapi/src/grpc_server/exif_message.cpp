/*
 * Copies tag and value pairs into the reply's map after mending them; insert leaves a key already
 * present untouched, so iteration order settles clashes.
 */
#include "grpc_server/exif_message.hpp"

#include "platform/os_text.hpp"

namespace cloudapi::grpc_server {

tavrin::MetaDataResult exif_metadata_message(const vfs::exif::ExifFields& fields) {
    tavrin::MetaDataResult message;
    auto& map = *message.mutable_metadata();
    for (const auto& [tag, value] : fields) {
        map.insert({platform::utf8_lossy(tag), platform::utf8_lossy(value)});
    }
    return message;
}

}  // namespace cloudapi::grpc_server
