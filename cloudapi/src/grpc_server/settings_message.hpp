// The system settings record as the API message `SystemSettings` (the reply
// of GetSystemSettings, the request of SetSystemSettings).
#pragma once

#include "settings/system_settings.hpp"
#include "tavrin.pb.h"

namespace cloudapi::grpc_server {

using settings::SystemSettings;

// All 18 fields present; enumerations carry the record's variant numbers.
// Texts and paths are mended to valid UTF-8.
tavrin::SystemSettings system_settings_message(const SystemSettings& settings);

// Replaces the settings that the message holds, in field order, and leaves
// the rest: lists are replaced whole; an empty device name sets the host
// name; update channel 1 is Beta and any other value Release; log levels 0
// to 3 are Trace to Warn and any other value Error.
void apply_system_settings(const tavrin::SystemSettings& message, SystemSettings& settings);

}  // namespace cloudapi::grpc_server
