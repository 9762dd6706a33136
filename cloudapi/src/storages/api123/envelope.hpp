// The two reply shapes the 123pan request core reads: the envelope
// {"code", "message", "data"} around every API reply, and the token relay's
// reply. A reply that does not read fails with InvalidJsonString carrying a
// redacted excerpt of its text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "storages/api123/request.hpp"
#include "kit/core_error.hpp"

namespace cloudapi::storages::api123 {

using kit::Result;

struct Cloud123Envelope {
    std::int32_t code = 0;
    std::string message;
    bool has_data = false;
};

// The envelope of a reply; its data, when present, must pass `check`.
Result<Cloud123Envelope> read_123_envelope(const std::string& text, const DataCheck& check);

// The relay's reply: four required members, of which three are used.
struct Cloud123RefreshResult {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_in = 0;
};

Result<Cloud123RefreshResult> read_123_refresh_result(const std::string& text);

}  // namespace cloudapi::storages::api123
