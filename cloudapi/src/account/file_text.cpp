/*
 * Reads a whole file in binary mode and passes the bytes through utf8_lossy; a file that cannot be
 * opened gives an error made from errno and the path.
 */
#include "account/file_text.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>

#include "util/utf8.hpp"

namespace cloudapi {

Result<std::string> read_text_lossy(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(io_error_from_errno(errno, path.string()));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(io_error_from_errno(errno, path.string()));
    return utf8_lossy(bytes);
}

}  // namespace cloudapi
