/*
 * Reads the whole file as bytes, passes a read error on unchanged and repairs the encoding only
 * after success.
 */
#include "accounts/file_text.hpp"

#include "platform/read_file.hpp"
#include "kit/utf8.hpp"

namespace cloudapi::accounts {

using kit::Result;
using kit::utf8_lossy;

Result<std::string> read_text_lossy(const std::filesystem::path& path) {
    auto bytes = platform::read_whole_file(path);
    if (!bytes) return bytes;
    return utf8_lossy(*bytes);
}

}  // namespace cloudapi::accounts
