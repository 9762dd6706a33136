#include "shutdown.hpp"

#include <cstdlib>
#include <iostream>

#include "logging.hpp"

namespace cloudapi {

Task<void> shutdown_system(int exit_code) {
    flush_logging();
    std::cout.flush();
    // Runtime threads are still running: end without running static
    // destructors underneath them. Every store is saved explicitly before.
    std::_Exit(exit_code);
    co_return;
}

}  // namespace cloudapi
