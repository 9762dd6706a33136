// A tree of files with the awkward names WebDAV clients trip over (spaces,
// "?", "#", "%", CJK, emoji, a leading dash, nested folders, an empty and a
// binary file), and what it becomes in the account's folder.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace dav_test {

// Relative path -> content.
using FileTree = std::map<std::string, std::string>;

FileTree awkward_tree();

// Every regular file below `root` (empty when it does not exist).
FileTree tree_of(const std::filesystem::path& root);

void write_tree(const std::filesystem::path& root, const FileTree& files);

// Waits for the upload queue to bring `folder` to `expected`; what it held
// last.
FileTree settled_tree(const std::filesystem::path& folder, const FileTree& expected);

}  // namespace dav_test
