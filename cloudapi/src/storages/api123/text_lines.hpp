// The addresses of an offline-download text: one per line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cloudapi::storages::api123 {

// Lines split at each line feed; a carriage return right before a line feed
// goes with it; the text after the last line feed is a line only when it is
// not empty (a lone trailing carriage return stays in it). An empty line
// between two line feeds is an empty address.
std::vector<std::string> split_offline_lines(std::string_view text);

}  // namespace cloudapi::storages::api123
