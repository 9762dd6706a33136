// "--version": the version record, build features, hardware id, network
// adapters and local address.
#pragma once

#include <ostream>

namespace tavrin {

void print_version(std::ostream& out);

}  // namespace tavrin
