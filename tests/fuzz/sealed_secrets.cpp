// The sealed texts read back from the data folder: the login records of
// "cloudapidata.json" and "cloudapidata_local.json" (opened with every key
// that may have sealed them), the password of "tavrinconf.json" (the file
// read first, then its sealed password), the device-account reply's two
// sealed values, and the saved folder passwords of "fileproperties.db".
// The first byte picks the form of the rest:
//   even: the sealed text as it lies in its file;
//   odd:  the rest sealed here first, so that the openings behind the cipher
//         see exactly the fuzzer's bytes (and must give them back).
// Every text that comes out for display must be UTF-8.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "accounts/quilmar_client.hpp"
#include "accounts/registry_files.hpp"
#include "accounts/saved_sign_in.hpp"
#include "crypt/password_cipher.hpp"
#include "crypt/saved_password.hpp"
#include "kit/data_dir.hpp"
#include "kit/utf8.hpp"

namespace {

using cloudapi::accounts::QuilmarClient;
using cloudapi::accounts::QuilmarSettings;
using cloudapi::accounts::decrypt_device_login_response;
using cloudapi::accounts::decrypt_saved_password;
using cloudapi::accounts::decrypt_with_account_password;
using cloudapi::accounts::kDefaultSettingsKey;
using cloudapi::accounts::open_sealed_login;
using cloudapi::accounts::open_sealed_login_all;
using cloudapi::accounts::parse_device_login_response;
using cloudapi::accounts::parse_login_info;
using cloudapi::crypt::kAccountSalt;
using cloudapi::crypt::password_encrypt_base64;
using cloudapi::kit::Result;
using cloudapi::kit::get_data_dir;
using cloudapi::kit::is_valid_utf8;
using cloudapi::kit::set_data_dir;

namespace fs = std::filesystem;
using namespace cloudapi;

constexpr std::string_view kAccountPassword = "fuzz account password";

// A data folder of its own (the installation secret lives there) and a
// client without a service, signed in with a fixed password.
struct SealedWorld {
    fs::path folder;
    QuilmarClient* client = nullptr;

    SealedWorld() {
        std::string pattern = (fs::temp_directory_path() / "tavrin-fuzz-sealed-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        QuilmarSettings settings;
        settings.api_key = "fuzz-api-key";
        settings.settings_key = kDefaultSettingsKey;
        settings.data_dir = folder;
        client = new QuilmarClient(std::move(settings));
        client->set_account_password(std::string(kAccountPassword));
    }
    ~SealedWorld() {
        delete client;
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    SealedWorld(const SealedWorld&) = delete;
    SealedWorld& operator=(const SealedWorld&) = delete;
};

SealedWorld& sealed_world() {
    static SealedWorld instance;
    return instance;
}

// The data folder is the world's while an input runs: saved folder
// passwords open with the secret of the current folder. Other targets of
// the same process keep theirs.
class DataFolderScope {
public:
    explicit DataFolderScope(const fs::path& folder) : before_(get_data_dir()) { set_data_dir(folder); }
    ~DataFolderScope() { set_data_dir(before_); }
    DataFolderScope(const DataFolderScope&) = delete;
    DataFolderScope& operator=(const DataFolderScope&) = delete;

private:
    fs::path before_;
};

void require_opened_utf8(const Result<std::string>& text) {
    if (text && !is_valid_utf8(*text)) std::abort();
}

void read_stored(std::string_view text, const QuilmarClient& client) {
    (void)open_sealed_login_all(client, text);
    (void)open_sealed_login(client, text);
    (void)decrypt_with_account_password(client, text);
    require_opened_utf8(decrypt_saved_password(client, text));
    if (auto info = parse_login_info(text); info && info->password_encrypted) {
        require_opened_utf8(decrypt_saved_password(client, *info->password_encrypted));
    }
    if (auto reply = parse_device_login_response(text)) {
        if (auto credentials = decrypt_device_login_response(client, *reply)) {
            if (!is_valid_utf8(credentials->username) || !is_valid_utf8(credentials->password)) std::abort();
        }
    }
    (void)cloudapi::crypt::open_saved_password(text);
}

// Sealed here, every opening with the same key gives the bytes back.
void read_sealed_here(std::string_view plain, const QuilmarClient& client) {
    const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    auto sealed = password_encrypt_base64(bytes, kAccountPassword, kAccountSalt);
    if (!sealed) std::abort();
    auto opened = decrypt_with_account_password(client, *sealed);
    if (!opened || *opened != bytes) std::abort();
    (void)open_sealed_login_all(client, *sealed);
    auto settings_sealed = password_encrypt_base64(bytes, client.settings_key(), kAccountSalt);
    if (!settings_sealed) std::abort();
    require_opened_utf8(decrypt_saved_password(client, *settings_sealed));
    auto folder_sealed = cloudapi::crypt::seal_saved_password(plain);
    if (!folder_sealed) std::abort();
    auto folder_opened = cloudapi::crypt::open_saved_password(*folder_sealed);
    if (!folder_opened || *folder_opened != plain) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SealedWorld& sealed = sealed_world();
    DataFolderScope scope(sealed.folder);
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        read_stored(rest, *sealed.client);
    } else {
        read_sealed_here(rest, *sealed.client);
    }
    return 0;
}
