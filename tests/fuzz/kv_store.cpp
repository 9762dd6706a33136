// The key-value store file reader ("tavrin.db", "fileproperties.db",
// "token.db"). A file image that reads must encode to an image that reads
// to the same maps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/kv_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using cloudapi::settings::KvStore;
    auto decoded = KvStore::decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!decoded) return 0;
    auto again = KvStore::decode(KvStore::encode(decoded->first, decoded->second));
    if (!again || *again != *decoded) std::abort();
    return 0;
}
