// What /proc/self/smaps says of the mapping that holds an address, for tests
// of how memory is mapped.
#pragma once

#include <map>
#include <string>

namespace cloudapi::testing {

// The fields of the mapping holding `address` ("Size", "Rss", "VmFlags"...,
// each with the text after its colon, trimmed); empty when none holds it.
std::map<std::string, std::string> mapping_fields_of(const void* address);

}  // namespace cloudapi::testing
