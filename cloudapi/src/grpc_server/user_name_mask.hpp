// The account user name as clients that may not need it see it: the ends
// kept, the middle hidden.
#pragma once

#include <string>
#include <string_view>

namespace cloudapi::grpc_server {

// Names shorter than 9 bytes stay whole; longer ones become their first 4
// bytes, "***" and their last 4 bytes. A cut that would split a UTF-8
// character moves inwards to the character's edge, so that the result stays
// valid text and the split character is hidden whole.
std::string mask_user_name(std::string_view name);

}  // namespace cloudapi::grpc_server
