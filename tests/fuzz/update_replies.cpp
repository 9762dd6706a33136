// The update service's replies as the update client reads them. The
// input's first line is the running version (or a checksum file for the
// files of a version's details), the rest the reply: the version list with
// the newest version above the running one, the details of one version,
// version texts; and the whole input as "CHECKSUM.SHA256" lines with the
// digest looked up for each named file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "updates/update_download.hpp"
#include "updates/update_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cloudapi::updates;
    using cloudapi::updates::compare_versions;
    using cloudapi::updates::expected_digest;
    using cloudapi::updates::find_newer_version;
    using cloudapi::updates::highest_version;
    using cloudapi::updates::is_checksum_name;
    using cloudapi::updates::is_payload_name;
    using cloudapi::updates::parse_checksums;
    using cloudapi::updates::parse_update_result;
    using cloudapi::updates::parse_version;
    using cloudapi::updates::parse_version_list;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t line_end = text.find('\n');
    const std::string_view first_line = text.substr(0, line_end);
    const std::string_view reply = line_end == std::string_view::npos ? text : text.substr(line_end + 1);
    if (auto list = parse_version_list(reply)) {
        (void)find_newer_version(*list, first_line);
        (void)highest_version(*list);
    }
    if (auto result = parse_update_result(reply)) {
        if (auto checksums = parse_checksums(first_line)) {
            for (const std::string& file : result->files) (void)expected_digest(*checksums, file, result->files.size());
        }
    }
    if (auto version = parse_version(reply)) {
        if (auto running = parse_version(first_line)) (void)compare_versions(*version, *running);
    }
    if (auto checksums = parse_checksums(text)) {
        for (const auto& [name, digest] : checksums->by_name) {
            (void)expected_digest(*checksums, name, checksums->by_name.size());
            (void)is_checksum_name(name);
            (void)is_payload_name(name);
        }
    }
    return 0;
}
