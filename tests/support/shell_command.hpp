// Ordinary tools run through the shell against a mounted folder.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

namespace cloudapi::testing {

// The path in single quotes, for a shell command.
std::string shell_quoted(const std::filesystem::path& path);

// Runs the command through the shell, killed after 60 s so that a hung
// mount fails the test instead of hanging it: its exit status (-1 when it
// did not exit) and its standard output.
std::pair<int, std::string> shell_with_timeout(const std::string& command);

}  // namespace cloudapi::testing
