/*
 * Reads a whole file as text and refuses it when its bytes are not valid UTF-8.
 */
#include "settings/text_file.hpp"

#include <system_error>

#include "kit/utf8.hpp"
#include "platform/read_file.hpp"

namespace cloudapi::settings {

using kit::Result;
using kit::fail;
using kit::io_error;
using kit::is_valid_utf8;

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto text = platform::read_whole_file(path);
    if (!text) {
        return text;
    }
    // Reported as an I/O error with its own code, so callers can handle it like a failed read.
    if (!is_valid_utf8(*text)) {
        return fail(io_error(std::make_error_code(std::errc::illegal_byte_sequence),
                             path.native() + ": stream did not contain valid UTF-8"));
    }
    return text;
}

}  // namespace cloudapi::settings
