// Times in API messages: google.protobuf.Timestamp (seconds and
// nanoseconds since 1970-01-01 UTC) to and from FILETIME.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include "kit/filetime.hpp"

namespace cloudapi::grpc_server {

using kit::FileTime;

// Whole seconds and non-negative nanoseconds, also before 1970. Times past
// 9999-12-31T23:59:59.9999999, which clients cannot represent, are sent as
// that moment.
google::protobuf::Timestamp timestamp_from_filetime(FileTime time);

// The Unix epoch plus `seconds` plus `nanos` nanoseconds (nanoseconds beyond
// a second carry, negative ones borrow), rounded towards the past to 100 ns.
// Times before 1601 give 0; times past the FILETIME range its maximum.
FileTime filetime_from_timestamp(const google::protobuf::Timestamp& timestamp);

}  // namespace cloudapi::grpc_server
