/*
 * Ends the process through std::_Exit, which skips atexit handlers, after a leak check in
 * AddressSanitizer builds.
 */
#include "kit/exit_at_once.hpp"

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace cloudapi::kit {

void exit_at_once(int code) {
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    std::_Exit(code);
}

}  // namespace cloudapi::kit
