// Ending the process without running static destructors, for the paths
// where runtime threads may still use what those destructors would free.
#pragma once

namespace cloudapi::kit {

// std::_Exit(code); in sanitizer builds LeakSanitizer first checks the heap
// as it would at a normal exit, which _Exit skips.
[[noreturn]] void exit_at_once(int code);

}  // namespace cloudapi::kit
