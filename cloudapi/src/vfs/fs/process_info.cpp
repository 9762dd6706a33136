/*
 * Builds the identity for the program's own work and renders any ProcessInfo as short text or with
 * its field names.
 */
#include "vfs/fs/process_info.hpp"

#include <utility>

#include "kit/globalvars.hpp"
#include "kit/text_forms.hpp"

namespace cloudapi::vfs::fs {

using kit::current_process_id;
using kit::debug_optional;

ProcessInfo new_process_info(std::string label) {
    return ProcessInfo{current_process_id(), std::move(label)};
}

std::string display_text(const ProcessInfo& process) {
    std::string text = std::to_string(process.pid);
    // Tests for presence, not content: an empty label still gives "1234()".
    if (process.extra_info) text += "(" + *process.extra_info + ")";
    return text;
}

std::string debug_text(const ProcessInfo& process) {
    return "ProcessInfo { pid: " + std::to_string(process.pid) +
           ", extra_info: " + debug_optional(process.extra_info) + " }";
}

}  // namespace cloudapi::vfs::fs
