// The operating system's name, version and edition and the processor
// architecture, from uname and /etc/os-release.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace cloudapi::platform {

struct OsInfo {
    std::string name;          // "linux"
    std::string version;       // the kernel release, e.g. "6.1.0-18-amd64"
    std::string edition;       // the distribution, e.g. "Debian GNU/Linux 12 (bookworm)"; may be empty
    std::string architecture;  // e.g. "x86_64"
};

OsInfo read_os_info();

// {name} " " {version} [" (" {edition} ")"] " on " {architecture}
std::string describe_os(const OsInfo& info);

// PRETTY_NAME of an os-release text (quotes and escapes removed), else NAME
// and VERSION, else empty.
std::string os_release_edition(std::string_view os_release);

}  // namespace cloudapi::platform
