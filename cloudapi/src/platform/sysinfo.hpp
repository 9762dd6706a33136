// Machine identity: the machine id kept in the data folder, the hardware id
// read from the machine, the digest that stands for the device towards
// outside parties, the network adapters and the local IPv4 address.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace cloudapi::platform {

// A random UUID made once and kept in "machineid.txt" of the data folder.
// Built on first use; never changes afterwards.
const std::string& machine_id();

// The hardware id chosen by PARTNER_DEVICE_TYPE; absent when its source
// gives nothing. Built on first use; never changes afterwards.
const std::optional<std::string>& hardware_id();

// 32 lower-case hex digits: the MD5 digest of the hardware id when there is
// one, of the machine id otherwise.
const std::string& device_digest();

// Adapter name -> MAC text (12 lower-case hex digits, no separators) of the
// adapters that carry IPv4. Read anew on every call; a failed query gives an
// empty map.
std::map<std::string, std::string> get_adapter_macs();

// The local IPv4 address this machine would use to reach the internet, in
// dotted form; absent when there is no route. Sends nothing on the network.
std::optional<std::string> local_ip_address();

// The builders behind the singletons above.

// Reads the id kept in `file`; when the file is missing, unreadable or holds
// no UUID, makes a new random one and stores it (best effort).
std::string load_or_create_machine_id(const std::filesystem::path& file);

// The hardware id for a PARTNER_DEVICE_TYPE value: absent selector -> the
// machine GUID; "mac<name>" -> that adapter's MAC text; "cpuserial" -> the
// processor serial; "sysprop.<name>" -> the system property; else absent.
std::optional<std::string> hardware_id_for(const std::optional<std::string>& selector);

std::string device_digest_of(const std::optional<std::string>& hardware, std::string_view machine);

}  // namespace cloudapi::platform
