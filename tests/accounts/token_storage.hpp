// A storage shared through the account service whose login record is its
// token text: enough to save, upload and rebuild a synchronised account.
#pragma once

#include <algorithm>
#include <memory>
#include <string>

#include "accounts/account_builders.hpp"
#include "vfs/provider/api.hpp"
#include "kit/clock.hpp"

namespace cloudapi::testing {

using cloudapi::accounts::CloudAPIConfig;
using cloudapi::accounts::register_account_builder;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::Result;
using cloudapi::kit::Task;
using cloudapi::kit::VoidResult;
using cloudapi::kit::clock;
using cloudapi::kit::fail;
using cloudapi::vfs::entry::Entry;
using cloudapi::vfs::provider::CloudAPIDownloaderConfig;

class TokenStorage final : public vfs::provider::CloudProvider {
public:
    TokenStorage(std::string user, std::string token) : user_(std::move(user)), token_(std::move(token)) {}

    std::string debug_text() const override { return "TokenStorage"; }
    std::unique_ptr<vfs::provider::CloudProvider> clone_box() const override {
        return std::make_unique<TokenStorage>(user_, token_);
    }
    std::string api_name() const override { return "TokenCloud"; }
    std::string api_user() const override { return user_; }
    std::string user_name() const override { return user_; }
    std::string root_id() const override { return "root"; }
    std::uint8_t storage_kind() const override { return 1; }
    std::uint8_t hash_kind() const override { return 0; }
    bool is_cloud_account() const override { return true; }
    Result<vfs::provider::Bytes> save_to_messagepack() const override {
        return vfs::provider::Bytes(token_.begin(), token_.end());
    }
    CloudAPIDownloaderConfig downloader_config() const override { return config_; }
    void set_downloader_config(const CloudAPIDownloaderConfig& config) override { config_ = config; }
    Task<VoidResult> delete_entry(const Entry&, bool) override { co_return fail(vfs::provider::not_supported()); }
    Task<VoidResult> delete_by_id(std::string, bool) override { co_return fail(vfs::provider::not_supported()); }
    Task<Result<vfs::provider::EntryList>> get_subfiles(const Entry&) override { co_return vfs::provider::EntryList{}; }

    // The background refresh waits until it is aborted.
    Task<VoidResult> periodic_refresh(bool) override {
        co_await clock().sleep(std::chrono::hours(1));
        co_return VoidResult{};
    }

    const std::string& token() const { return token_; }

private:
    std::string user_;
    std::string token_;
    CloudAPIDownloaderConfig config_;
};

// Builds a TokenStorage for the record's user from the login record. A
// token is printable text: an empty record is refused, and so is the garbage
// a wrong key opens a sealed record to, as the real storages refuse a login
// record that does not decode.
inline void register_token_storage_builder() {
    register_account_builder("TokenCloud", [](std::span<const std::uint8_t> login, const CloudAPIConfig& record)
                                               -> Result<vfs::provider::SharedProvider> {
        if (login.empty()) return fail(ErrorKind::MessagePackError, "empty login record");
        const bool printable = std::all_of(login.begin(), login.end(),
                                           [](std::uint8_t c) { return c > 0x20 && c < 0x7f; });
        if (!printable) return fail(ErrorKind::MessagePackError, "a token is printable text");
        return std::make_shared<TokenStorage>(record.login_info.username,
                                              std::string(login.begin(), login.end()));
    });
}

}  // namespace cloudapi::testing
