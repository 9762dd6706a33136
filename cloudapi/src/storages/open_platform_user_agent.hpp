// The user agent that the open-platform storages (Aliyun Drive, Xunlei)
// send with every request: one process-wide text, set once at start-up from
// the program version.
#pragma once

#include <string>
#include <string_view>

namespace cloudapi::storages {

// The current text; "Tavrin/0" until start-up sets it.
std::string aliyundrive_user_agent();
void set_aliyundrive_user_agent(std::string text);

// "<product>/<version> (Windows-X64)": the text start-up sets. The platform
// part stays the one the open platforms have registered for this program.
std::string compose_user_agent(std::string_view version);

}  // namespace cloudapi::storages
