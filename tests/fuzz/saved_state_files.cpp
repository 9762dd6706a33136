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
    using cloudapi::cache::decode_file_property;
    using cloudapi::cache::encode_file_property;
    using cloudapi::grpc_server::access::decode_token_expiry;
    using cloudapi::grpc_server::access::encode_token_expiry;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto property = decode_file_property(bytes)) {
        if (decode_file_property(encode_file_property(*property)) != property) std::abort();
    }
    if (auto expiry = decode_token_expiry(bytes)) {
        if (decode_token_expiry(encode_token_expiry(*expiry)) != expiry) std::abort();
    }
    if (auto state = cloudapi::storages::api115::events::parse_local_data(bytes)) {
        auto again = cloudapi::storages::api115::events::parse_local_data(cloudapi::storages::api115::events::serialize_local_data(*state));
        if (!again || *again != *state) std::abort();
    }
    (void)cloudapi::storages::api115::events::read_fast_token(bytes);
    if (auto info = cloudapi::storages::apilocalfile::upload_info_from_json(bytes)) {
        auto again = cloudapi::storages::apilocalfile::upload_info_from_json(cloudapi::storages::apilocalfile::upload_info_to_json(*info));
        if (!again || *again != *info) std::abort();
    }
    return 0;
}
