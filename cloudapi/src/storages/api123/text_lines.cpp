/*
 * Cuts the text by taking one line at a time off the front of the view.
 */
#include "storages/api123/text_lines.hpp"

namespace cloudapi::storages::api123 {

std::vector<std::string> split_offline_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t feed = text.find('\n');
        if (feed == std::string_view::npos) {
            lines.emplace_back(text);
            break;
        }
        std::string_view line = text.substr(0, feed);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        // Drops the feed too: "a\r\n\nb" gives "a", "" and "b".
        text.remove_prefix(feed + 1);
    }
    return lines;
}

}  // namespace cloudapi::storages::api123
