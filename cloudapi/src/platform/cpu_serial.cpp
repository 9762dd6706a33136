#include "platform/cpu_serial.hpp"

#include <vector>

#include "platform/os_text.hpp"
#include "platform/read_file.hpp"

namespace cloudapi::platform {

using kit::is_valid_utf8;

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

std::optional<std::string> serial_of_line(std::string_view line) {
    if (!trim_white_space(line).starts_with("Serial")) {
        return std::nullopt;
    }
    const auto parts = split(line, ':');
    if (parts.size() < 2 || trim_white_space(parts[0]) != "Serial") {
        return std::nullopt;
    }
    const std::string_view serial = trim_white_space(parts[1]);
    if (serial.empty()) {
        return std::nullopt;
    }
    return std::string(serial);
}

}  // namespace

std::optional<std::string> cpu_serial_from_text(std::string_view cpuinfo) {
    for (std::string_view line : split(cpuinfo, '\n')) {
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (auto serial = serial_of_line(line)) {
            return serial;
        }
    }
    return std::nullopt;
}

std::optional<std::string> read_cpu_serial(const std::filesystem::path& cpuinfo) {
    auto content = read_whole_file(cpuinfo);
    if (!content || !is_valid_utf8(*content)) {
        return std::nullopt;
    }
    return cpu_serial_from_text(*content);
}

}  // namespace cloudapi::platform
