// Start-up: has the kernel map the code of the program and of the libraries
// it loaded into the process's page tables. The code is in the page cache
// but not yet mapped, and the first call into each part of it takes a page
// fault: the first request of a kind (a file's first read, a first listing)
// pays for dozens of them, some 10 us each on virtual machines. The mapped
// code then counts towards the process's resident memory (its pages are
// shared with every process using the same files).
#pragma once

#include <cstddef>

namespace cloudapi::kit {

// Maps the code now (in one call per loaded object); returns the bytes
// mapped. Kernels before 5.14 cannot be asked to: nothing is mapped there.
std::size_t map_code_pages();

// Runs map_code_pages on the blocking pool; returns at once.
void start_mapping_code_pages();

}  // namespace cloudapi::kit
