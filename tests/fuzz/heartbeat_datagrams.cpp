// The heartbeat server's datagrams as the client takes them: eight bytes
// of sequence number, then the message, made valid UTF-8 and read as one
// of the tagged messages.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "accounts/heartbeat/heartbeat_message.hpp"
#include "kit/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kSequenceBytes = 8;
    if (size < kSequenceBytes) return 0;
    const std::string_view message(reinterpret_cast<const char*>(data) + kSequenceBytes, size - kSequenceBytes);
    (void)cloudapi::heartbeat::parse_heartbeat_message(cloudapi::utf8_lossy(message));
    return 0;
}
