#include "platform/os_info.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include <sys/utsname.h>

#include "platform/os_text.hpp"
#include "platform/read_file.hpp"

namespace cloudapi::platform {

using kit::utf8_lossy;

namespace {

// A shell-style value: surrounding double or single quotes removed, and in
// double quotes a backslash keeps the next character.
std::string unquote(std::string_view value) {
    if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') ||
        value.back() != value.front()) {
        return std::string(value);
    }
    const bool escapes = value.front() == '"';
    value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (escapes && value[i] == '\\' && i + 1 < value.size()) {
            ++i;
        }
        out += value[i];
    }
    return out;
}

std::map<std::string, std::string, std::less<>> os_release_fields(std::string_view text) {
    std::map<std::string, std::string, std::less<>> fields;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trim_white_space(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::size_t equals = line.find('=');
        if (line.starts_with('#') || equals == std::string_view::npos) {
            continue;
        }
        fields[std::string(line.substr(0, equals))] = unquote(line.substr(equals + 1));
    }
    return fields;
}

std::string field(const std::map<std::string, std::string, std::less<>>& fields,
                  std::string_view key) {
    const auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
}

std::string read_edition() {
    static const std::array<const char*, 2> kFiles = {"/etc/os-release", "/usr/lib/os-release"};
    for (const char* file : kFiles) {
        if (auto text = read_whole_file(file)) {
            return utf8_lossy(os_release_edition(*text));
        }
    }
    return {};
}

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::string os_release_edition(std::string_view os_release) {
    const auto fields = os_release_fields(os_release);
    if (std::string pretty = field(fields, "PRETTY_NAME"); !pretty.empty()) {
        return pretty;
    }
    std::string name = field(fields, "NAME");
    const std::string version = field(fields, "VERSION");
    if (!name.empty() && !version.empty()) {
        name += " " + version;
    }
    return name.empty() ? version : name;
}

OsInfo read_os_info() {
    OsInfo info;
    utsname system{};
    if (::uname(&system) == 0) {
        info.name = lower(utf8_lossy(system.sysname));
        info.version = utf8_lossy(system.release);
        info.architecture = utf8_lossy(system.machine);
    }
    info.edition = read_edition();
    return info;
}

std::string describe_os(const OsInfo& info) {
    std::string text = info.name + " " + info.version;
    if (!info.edition.empty()) {
        text += " (" + info.edition + ")";
    }
    return text + " on " + info.architecture;
}

}  // namespace cloudapi::platform
