// Saved state read back at start-up or when a task resumes, fed the bytes
// as they lie in their file or record: folder properties (a key-value
// store value), token expiries ("token.db" values), the 115 web event
// state file, the 115 web upload state, and the local folder's upload
// info. What reads must write and read back the same. (The upload states
// of the other storages are read by their reply targets.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storages/api115/events/state_file.hpp"
#include "storages/api115/events/uploads.hpp"
#include "storages/apilocalfile/upload_info.hpp"
#include "cache/file_properties.hpp"
#include "grpc_server/access/token_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cloudapi;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto property = decode_file_property(bytes)) {
        if (decode_file_property(encode_file_property(*property)) != property) std::abort();
    }
    if (auto expiry = decode_token_expiry(bytes)) {
        if (decode_token_expiry(encode_token_expiry(*expiry)) != expiry) std::abort();
    }
    if (auto state = api::api115::parse_local_data(bytes)) {
        auto again = api::api115::parse_local_data(api::api115::serialize_local_data(*state));
        if (!again || *again != *state) std::abort();
    }
    (void)api::api115::read_fast_token(bytes);
    if (auto info = api::upload_info_from_json(bytes)) {
        auto again = api::upload_info_from_json(api::upload_info_to_json(*info));
        if (!again || *again != *info) std::abort();
    }
    return 0;
}
