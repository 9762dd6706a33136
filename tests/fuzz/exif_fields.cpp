// EXIF reading over a file's bytes as they come back from a storage: the
// reader fetches ranges of the input within the byte budget, whatever
// container the bytes claim to be.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vfs/exif/metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cloudapi;
    using cloudapi::kit::Result;
    const cloudapi::vfs::exif::RangeReader reader = [&](std::uint64_t offset, std::uint64_t length) -> Result<std::vector<std::uint8_t>> {
        const std::uint64_t from = std::min<std::uint64_t>(offset, size);
        const std::uint64_t to = std::min<std::uint64_t>(size, from + std::min<std::uint64_t>(length, size));
        return std::vector<std::uint8_t>(data + from, data + to);
    };
    (void)cloudapi::vfs::exif::read_exif_fields(reader, size, "fuzz.jpg", cloudapi::vfs::exif::kExifByteBudget);
    return 0;
}
