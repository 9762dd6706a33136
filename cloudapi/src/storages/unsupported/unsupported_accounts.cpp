/*
 * Registers one account builder per row of a table that pairs a storage name with a check of its
 * record format. Such a builder never yields a provider: it runs the row's check on the login
 * record and returns either the reader's error or the unsupported error. The two error functions
 * only build values, so they need no registration first.
 */
#include "storages/unsupported/unsupported_accounts.hpp"

#include <array>
#include <span>

#include "accounts/account_builders.hpp"
#include "storages/login_records.hpp"

namespace cloudapi::storages::unsupported {

using accounts::CloudAPIConfig;
using accounts::register_account_builder;
using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::VoidResult;
using kit::fail;
using vfs::provider::SharedProvider;

namespace {

using RecordCheck = VoidResult (*)(RecordBytes);

// Gives readers with different record types one function pointer type, so they fit in a single
// table: the record read is dropped and only success or the reader's error remains.
template <auto Reader>
VoidResult reads_as(RecordBytes bytes) {
    auto record = Reader(bytes);
    if (!record) return fail(record.error());
    return {};
}

struct UnsupportedKind {
    std::string_view name;
    RecordCheck check;
};

constexpr std::array kKinds{
    UnsupportedKind{kBaiduPanName, reads_as<read_token_login_info>},
    UnsupportedKind{kXunleiName, reads_as<read_xunlei_login_info>},
    UnsupportedKind{kXunleiOpenName, reads_as<read_xunlei_open_login_info>},
    UnsupportedKind{kGoogleDriveName, reads_as<read_google_drive_login_info>},
    UnsupportedKind{kOneDriveName, reads_as<read_onedrive_login_info>},
};

}  // namespace

CoreError unsupported_account_error(std::string_view storage_name) {
    return CoreError(ErrorKind::Unsupported,
                     std::string(storage_name) + " accounts are not supported in this build");
}

CoreError unsupported_sign_in_error(std::string_view method, std::string_view storage_name) {
    return CoreError(ErrorKind::Unsupported,
                     std::string(method) + " is not supported for " + std::string(storage_name));
}

void register_unsupported_account_builders() {
    for (const auto& kind : kKinds) {
        // The lambda copies the row instead of referring to the loop variable; the copied name
        // still views a constant that lives as long as the program.
        register_account_builder(
            std::string(kind.name),
            [kind](std::span<const std::uint8_t> login_record, const CloudAPIConfig&) -> Result<SharedProvider> {
                // The check comes first so that a damaged record reports its own error and not the
                // unsupported one.
                if (auto read = kind.check(login_record); !read) return fail(read.error());
                return fail(unsupported_account_error(kind.name));
            });
    }
}

}  // namespace cloudapi::storages::unsupported
