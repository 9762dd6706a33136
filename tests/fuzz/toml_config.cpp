// The TOML readers: "config.toml" (web server settings and mount points)
// and the webhook files. A config that reads must also write and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/config.hpp"
#include "webhooks/webhook_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto config = cloudapi::settings::deserialize_toml_config(text)) {
        auto written = cloudapi::settings::serialize_toml_config(*config);
        if (!written) std::abort();
        if (!cloudapi::settings::deserialize_toml_config(*written)) std::abort();
    }
    (void)cloudapi::webhooks::deserialize_webhook_config(text);
    return 0;
}
