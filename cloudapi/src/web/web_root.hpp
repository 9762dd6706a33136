// The folder of the web user interface's static files.
#pragma once

#include <filesystem>
#include <string>

namespace cloudapi::web {

// `www_root` when that path exists; otherwise (or when the check itself
// fails) "wwwroot" in the folder of the running executable, or "wwwroot"
// in the working folder when the executable's folder cannot be found.
std::filesystem::path resolve_web_root(const std::string& www_root);

}  // namespace cloudapi::web
