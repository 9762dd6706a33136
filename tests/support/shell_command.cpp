/*
 * Runs a command through popen and collects its output until the pipe closes.
 */
#include "support/shell_command.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace cloudapi::testing {

std::string shell_quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

std::pair<int, std::string> shell_with_timeout(const std::string& command) {
    std::string out;
    // On expiry `timeout` exits with 124, which callers see as an ordinary nonzero status.
    // Standard error is not captured.
    std::FILE* pipe = ::popen(("timeout 60 " + command).c_str(), "r");
    if (pipe == nullptr) return {-1, out};
    std::array<char, 4096> chunk{};
    std::size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace cloudapi::testing
