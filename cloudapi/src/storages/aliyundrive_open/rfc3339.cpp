#include "storages/aliyundrive_open/rfc3339.hpp"

#include <chrono>
#include <sstream>
#include <string>

#include <date/date.h>

namespace cloudapi::storages::aliyundrive_open {

using kit::FileTime;
using kit::kUnixEpochFileTime;

namespace {

using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

}  // namespace

// Compiled in a batch with other files, g++ inlines date.h's parser deeper
// and takes a seconds field it sets before any use for uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<FileTime> parse_rfc3339(std::string_view text) {
    if (text.size() < 20 || (text[10] != 'T' && text[10] != 't')) return std::nullopt;
    std::string input(text);
    input[10] = 'T';
    const char last = input.back();
    const bool utc = last == 'Z' || last == 'z';
    if (utc) input.back() = '+', input += "00:00";
    std::istringstream stream(input);
    date::sys_time<Ticks> time;
    std::chrono::minutes offset{0};
    stream >> date::parse("%FT%T%Ez", time, offset);
    if (stream.fail() || stream.peek() != std::char_traits<char>::eof()) return std::nullopt;
    // %T may take more fraction digits than the ticks hold; the rest stays
    // unread and fails above.
    const auto since_epoch = time.time_since_epoch().count();
    const auto epoch = static_cast<std::int64_t>(kUnixEpochFileTime);
    if (since_epoch < -epoch) return std::nullopt;
    const auto value = static_cast<std::uint64_t>(since_epoch + epoch);
    return value;
}
#pragma GCC diagnostic pop

}  // namespace cloudapi::storages::aliyundrive_open
