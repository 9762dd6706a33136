// The sample webhook file handed to API clients: every key of the format
// with comments, both watchers turned off by the global switch.
#pragma once

#include <string_view>

namespace cloudapi::webhooks {

std::string_view webhook_config_template();

}  // namespace cloudapi::webhooks
