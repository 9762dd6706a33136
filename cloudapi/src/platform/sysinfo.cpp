/*
 * Builds the machine's identity values and answers queries about its adapters and local address.
 * The machine id comes from a file, the hardware id from the source the configured selector names,
 * and the device digest from the hardware id or, failing that, the machine id. These three are
 * function-local statics: the first call does the work, concurrent first callers wait for it, and
 * an absent hardware id is remembered like any other result. Adapter and address queries are not
 * kept.
 */
#include "platform/sysinfo.hpp"

#include <array>
#include <cctype>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "kit/data_dir.hpp"
#include "kit/env_tunables.hpp"
#include "kit/logging/logging.hpp"
#include "platform/cpu_serial.hpp"
#include "platform/local_address.hpp"
#include "platform/machine_guid.hpp"
#include "platform/net_adapters.hpp"
#include "platform/os_text.hpp"
#include "platform/read_file.hpp"
#include "platform/system_property.hpp"
#include "kit/atomic_file.hpp"

namespace cloudapi::platform {

using kit::get_data_dir;
using kit::partner_device_type;
using kit::set_aside_bad_file;
using kit::write_file_atomically;

namespace {

constexpr const char* kLogTarget = "cloudapi::sysinfo";
constexpr const char* kMachineIdFile = "machineid.txt";

// 8-4-4-4-12 hex digits, either case.
bool is_uuid_text(std::string_view text) {
    // 32 digits and 4 hyphens make 36 characters. The loop checks the shape alone, so the digits
    // that carry the UUID's version and variant may have any value.
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        // The cast matters because std::isxdigit is undefined for negative values, which a plain
        // char above 127 may have.
        const bool ok = hyphen_place ? text[i] == '-'
                                     : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Version 4, from the operating system's cryptographic random source;
// boost formats it in lower case.
std::string new_machine_id() {
    boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

// The name must match exactly. A failed adapter query also ends as nullopt, because
// get_adapter_macs then returns an empty map.
std::optional<std::string> mac_of_adapter(std::string_view name) {
    const auto macs = get_adapter_macs();
    const auto found = macs.find(std::string(name));
    if (found == macs.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::string md5_hex(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_md5(), nullptr);
    std::string hex;
    // Only the bytes the digest filled are printed: 16 for MD5, giving 32 digits. The width of 2
    // keeps leading zeros, so byte 10 becomes "0a".
    for (unsigned int i = 0; i < length; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

}  // namespace

// A valid id is returned in the letter case the file has, with surrounding white space removed. An
// unreadable file goes straight to making a new id, without a warning of its own.
std::string load_or_create_machine_id(const std::filesystem::path& file) {
    if (auto content = read_whole_file(file)) {
        const std::string_view id = trim_white_space(*content);
        if (is_uuid_text(id)) {
            return std::string(id);
        }
        TV_WARN(kLogTarget, "machine id file {} holds no id, making a new one", file.string());
        set_aside_bad_file(file);
    }
    std::string id = new_machine_id();
    // A failed write is only logged. The new id still serves this process, because machine_id()
    // keeps it, but a later start finds no stored id and makes a different one.
    if (auto written = write_file_atomically(file, id); !written) {
        TV_WARN(kLogTarget, "cannot store the machine id in {}: {}", file.string(),
                written.error().display());
    }
    return id;
}

// Matches by prefix and is case-sensitive. "maceth0" looks up adapter "eth0", and
// "sysprop.ro.serialno" asks for the property "ro.serialno". After "cpuserial" any further text is
// ignored.
std::optional<std::string> hardware_id_for(const std::optional<std::string>& selector) {
    if (!selector) {
        return read_machine_guid();
    }
    const std::string_view value = *selector;
    if (value.starts_with("mac")) {
        return mac_of_adapter(value.substr(3));
    }
    if (value.starts_with("cpuserial")) {
        return read_cpu_serial();
    }
    if (value.starts_with("sysprop.")) {
        return read_system_property(value.substr(8));
    }
    return std::nullopt;
}

// The digest covers the text exactly as given, so the same id in another letter case or with
// separators yields a different digest. The machine id counts only when the hardware id is absent.
std::string device_digest_of(const std::optional<std::string>& hardware, std::string_view machine) {
    return md5_hex(hardware ? std::string_view(*hardware) : machine);
}

const std::string& machine_id() {
    static const std::string id = load_or_create_machine_id(get_data_dir() / kMachineIdFile);
    return id;
}

const std::optional<std::string>& hardware_id() {
    static const std::optional<std::string> id = hardware_id_for(partner_device_type());
    return id;
}

const std::string& device_digest() {
    // Both arguments are evaluated first, so asking for the digest also loads, or creates and
    // stores, the machine id even when a hardware id exists.
    static const std::string digest = device_digest_of(hardware_id(), machine_id());
    return digest;
}

std::map<std::string, std::string> get_adapter_macs() {
    std::map<std::string, std::string> macs;
    auto adapters = list_ipv4_adapters();
    if (!adapters) {
        TV_DEBUG(kLogTarget, "adapter query failed: {}", adapters.error().display());
        return macs;
    }
    for (const auto& adapter : *adapters) {
        // If a name is listed more than once, its last entry wins.
        macs.insert_or_assign(adapter.name, mac_text(adapter.mac));
    }
    return macs;
}

std::optional<std::string> local_ip_address() {
    // Literal addresses of two public DNS services: a name would need a DNS
    // lookup first, which on a machine without network can stall for the
    // resolver's whole timeout before the version print could finish.
    static const std::array<boost::asio::ip::address_v4, 2> kPublicHosts = {
        boost::asio::ip::make_address_v4("1.1.1.1"), boost::asio::ip::make_address_v4("8.8.8.8")};
    // Absent when no local address towards these hosts can be found.
    return local_ipv4_address_towards(kPublicHosts);
}

}  // namespace cloudapi::platform
