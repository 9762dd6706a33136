// Downloading a version into the updates folder: every file of the version
// under its own name, partial files (".tmp") resumed with range requests,
// and every file checked against the version's "CHECKSUM.SHA256" before it
// takes its name, also when it was already there. Nothing unverified is
// ever left for the installation: a version without a checksum file that
// can be fetched does not download.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kit/core_error.hpp"
#include "updates/update_client.hpp"
#include "kit/task.hpp"

namespace cloudapi::updates {

using kit::Result;
using kit::Task;

// The digests of "CHECKSUM.SHA256": lines "<digest>  <name>" (or
// "<digest> *<name>") as sha256sum writes them, or a bare digest, which
// stands for the one file of a single-file version only.
struct Checksums {
    std::map<std::string, std::string> by_name;
    std::optional<std::string> bare;
};

// InvalidData when a line is neither form or a digest is not 64
// lower-case hexadecimal digits.
Result<Checksums> parse_checksums(std::string_view text);

// The expected digest of `name` in a version of `payload_files` files.
// InvalidData when the checksum file names none for it.
Result<std::string> expected_digest(const Checksums& checksums, const std::string& name,
                                    std::size_t payload_files);

// SHA-256 of a whole file as 64 lower-case hexadecimal digits, read in
// blocks of 64 KiB. Io on a read failure.
Result<std::string> file_sha256(const std::filesystem::path& path);

// Whether a name of "Files" is the checksum file or the release notes,
// neither of which is downloaded.
bool is_checksum_name(std::string_view name);
bool is_payload_name(std::string_view name);

// Downloads the version; the number of its payload files now in place.
// Holds the client's work lock.
Task<Result<std::uint64_t>> download_update(UpdateClient& client, std::string version);
// The same for the highest listed version ("0.0.0" for an empty list).
Task<Result<std::uint64_t>> download_latest_update(UpdateClient& client);

}  // namespace cloudapi::updates
