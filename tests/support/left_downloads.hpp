// Downloads a test leaves behind. A Downloader's threads look for work on
// the process clock every 100 ms for as long as it is registered; left
// running, they would sleep on the manual clock of a later test (moving its
// time and dying with it) and be reported as leaks at exit.
#pragma once

#include <cstddef>

namespace cloudapi::testing {

// Stops and forgets every registered Downloader and waits (up to 30 s)
// until no download thread runs; the number of threads still running then.
std::size_t stop_left_downloads();

}  // namespace cloudapi::testing
