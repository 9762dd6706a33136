// The EXIF fields of a file as the GetMetaData reply. Keys and values come
// from the file itself, so both are mended to valid UTF-8.
#pragma once

#include "vfs/exif/metadata.hpp"
#include "tavrin.pb.h"

namespace cloudapi::grpc_server {

// Two keys that mend to the same text keep the value of the first in key
// order.
tavrin::MetaDataResult exif_metadata_message(const vfs::exif::ExifFields& fields);

}  // namespace cloudapi::grpc_server
