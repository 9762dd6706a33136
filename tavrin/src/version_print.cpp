/*
 * Puts the version record together as one formatted line, then writes three lines about the
 * machine, asking the platform code for each value as its line is written, and flushes once at the
 * end.
 */
#include "version_print.hpp"

#include <fmt/format.h>

#include "kit/globalvars.hpp"
#include "platform/sysinfo.hpp"
#include "kit/text_forms.hpp"

namespace tavrin {

namespace {

// Features compiled into this build: drives can be mounted, and TLS comes
// from OpenSSL.
constexpr const char* kFeatures[] = {"mount", "openssl"};

}  // namespace

void print_version(std::ostream& out) {
    std::string features;
    for (const char* feature : kFeatures) {
        // The comma follows the last name too, so the two features print as
        // features:["mount","openssl",].
        features += fmt::format("\"{}\",", feature);
    }
    out << fmt::format("tavrin version {} build {} cloudapi version {} build {} features:[{}]\n",
                       cloudapi::kit::forced_version(), cloudapi::kit::kExecutableBuildTime,
                       cloudapi::kit::kLibraryVersion, cloudapi::kit::kLibraryBuildTime, features);
    out << "Machine ID: " << cloudapi::kit::debug_optional(cloudapi::platform::hardware_id()) << "\n";
    out << "interfaces: " << cloudapi::kit::debug_map(cloudapi::platform::get_adapter_macs()) << "\n";
    out << "ip address: " << cloudapi::kit::debug_optional(cloudapi::platform::local_ip_address()) << "\n";
    out.flush();
}

}  // namespace tavrin
