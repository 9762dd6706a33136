// Webhook body templates as the sender renders them for an event: the
// input's first byte picks how many data items the event carries (a batch
// of file changes holds up to ten), the rest is the body template of a
// webhook file (UTF-8, as every TOML string is). The body sent must be
// UTF-8, whatever the template.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kit/utf8.hpp"
#include "webhooks/webhook_notifiers.hpp"
#include "webhooks/webhook_sender.hpp"

namespace {

using cloudapi::webhooks::Variables;

const Variables& event_variables() {
    static const Variables variables{
        {"device_name", "fuzz-pc"},        {"user_name", "fuzz user"},  {"version", "2.0.0"},
        {"event_category", "file"},        {"event_name", "notify"},    {"event_time", "1767225600"},
        {"send_time", "1767225601"},       {"base_url", "http://127.0.0.1:9/"},
    };
    return variables;
}

std::vector<Variables> data_items(std::size_t count) {
    std::vector<Variables> items;
    for (std::size_t i = 0; i < count; ++i) {
        items.push_back({{"action", i % 2 == 0 ? "create" : "rename"},
                         {"is_dir", i % 3 == 0 ? "true" : "false"},
                         {"source_file", "/local/docs/file " + std::to_string(i) + ".txt"},
                         {"destination_file", i % 2 == 0 ? "" : "/local/docs/renamed \xe2\x89\xa0.txt"}});
    }
    return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t count = data[0] % (cloudapi::webhooks::kFileBatchSize + 1);
    const std::string body =
        cloudapi::kit::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const std::string sent = cloudapi::webhooks::render_body(body, event_variables(), data_items(count));
    if (!cloudapi::kit::is_valid_utf8(sent)) std::abort();
    return 0;
}
