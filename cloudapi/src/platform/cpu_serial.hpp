// The processor serial number that some boards (ARM) report in
// /proc/cpuinfo as a "Serial : ..." line. x86 machines have none.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cloudapi::platform {

// The serial from the first line whose first ":"-separated part is exactly
// "Serial" and whose second part is not empty.
std::optional<std::string> cpu_serial_from_text(std::string_view cpuinfo);

// cpu_serial_from_text over the file; absent when it cannot be read as UTF-8.
std::optional<std::string> read_cpu_serial(const std::filesystem::path& cpuinfo = "/proc/cpuinfo");

}  // namespace cloudapi::platform
