/*
 * Reads a whole file into a string and returns it only if its bytes are valid UTF-8; an empty file
 * gives an empty string.
 */
#include "text_file.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "env_tunables.hpp"

namespace cloudapi {

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    // Cleared so that an old error isn't reported for this file; if it is still 0 after a failure,
    // EIO stands in.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail(io_error_from_errno(errno != 0 ? errno : EIO, path.native()));
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return fail(io_error_from_errno(errno != 0 ? errno : EIO, path.native()));
    }
    if (!is_valid_utf8(text)) {
        return fail(io_error(std::make_error_code(std::errc::illegal_byte_sequence),
                             "stream did not contain valid UTF-8"));
    }
    return text;
}

}  // namespace cloudapi
