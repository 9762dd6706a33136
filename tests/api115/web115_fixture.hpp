// Helpers of the 115 web storage's tests: one test cipher for the process
// (an RSA key takes a moment to make), accounts built from cookie values,
// and the openssl command line as an independent peer of the cipher.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "storages/api115/cloud115_api.hpp"
#include "support/fake_115web.hpp"

namespace cloudapi::testing {

using cloudapi::vfs::entry::EntryPtr;

const Cloud115TestCipher& web115_test_cipher();
std::shared_ptr<const storages::api115::Cloud115Cipher> web115_test_constants();

struct SessionCookies {
    std::string cid = "a1b2";
    std::string uid = "12345_A1_678";
    std::string seid = "0fee";
    std::optional<std::string> kid = std::string("99");
};

// The account of a jar holding these cookies (domain "115.com").
std::shared_ptr<storages::api115::Cloud115API> web115_account(const SessionCookies& cookies = {});

// A folder and a file entry of the account.
EntryPtr web115_entry(const storages::api115::Cloud115API& api, const std::string& id, const std::string& name, bool folder,
                      std::optional<std::string> pick_code = std::nullopt);

// A fresh folder under TAVRIN_HOME for the running test.
std::filesystem::path web115_test_dir();

// Runs the openssl command line with `args` (a shell-quoted text); its
// standard output, or a test failure.
std::vector<std::uint8_t> run_openssl(const std::string& args);
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

}  // namespace cloudapi::testing
