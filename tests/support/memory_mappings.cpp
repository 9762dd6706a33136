/*
 * Reads smaps line by line, letting each address-range header switch between skipping and
 * collecting the field lines below it.
 */
#include "support/memory_mappings.hpp"

#include <cstdint>
#include <fstream>
#include <sstream>

namespace cloudapi::testing {

std::map<std::string, std::string> mapping_fields_of(const void* address) {
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::map<std::string, std::string> fields;
    bool inside = false;
    std::string line;
    while (std::getline(smaps, line)) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream range(line);
        // "7f00-8f00 r--p" parses as hex, dash, hex; "Size:" fails at once, and "AnonHugePages:"
        // reads A as a number but then finds n for the dash.
        if (range >> std::hex >> start >> dash >> end && dash == '-') {
            if (inside) break;
            // The end is exclusive: 0x8f00 belongs to the next mapping.
            inside = start <= target && target < end;
            continue;
        }
        const auto colon = line.find(':');
        if (!inside || colon == std::string::npos) continue;
        const auto value = line.find_first_not_of(" \t", colon + 1);
        fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
    }
    return fields;
}

}  // namespace cloudapi::testing
