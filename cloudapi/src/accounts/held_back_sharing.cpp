/*
 * Edits held-back account records as raw JSON, so that fields this code does not know survive. One
 * path builds the service's list: shared accounts first, then held-back records not already
 * present under the same name and username. The other replaces the sealed login text inside each
 * record. Both reach fields by key or by array position, and a record whose fields cannot be found
 * is kept rather than dropped.
 */
#include "accounts/held_back_sharing.hpp"

#include <optional>
#include <set>
#include <utility>

#include "crypt/password_cipher.hpp"
#include "kit/strict_json.hpp"

namespace cloudapi::accounts {

using crypt::kAccountSalt;
using crypt::password_decrypt_base64;
using crypt::password_encrypt_base64;
using kit::OrderedJson;
using kit::Result;
using kit::dump_compact_json;
using kit::fail;
using kit::record_field;

namespace {

// Positions of the fields when a record comes in its array form.
constexpr std::size_t kLoginInfoIndex = 1;
constexpr std::size_t kDownloaderConfigIndex = 3;
// These three count inside login_info, the two above inside the account record: position 1 is
// login_info in the outer array and username in the inner one.
constexpr std::size_t kNameIndex = 0;
constexpr std::size_t kUserIndex = 1;
constexpr std::size_t kSealedIndex = 2;

// Points into the record itself, so that a write through the result changes it in place; null when
// the key or position is absent.
OrderedJson* field_of(OrderedJson& record, const char* key, std::size_t index) {
    if (record.is_object()) {
        const auto found = record.find(key);
        return found == record.end() ? nullptr : &*found;
    }
    if (record.is_array() && index < record.size()) return &record[index];
    return nullptr;
}

std::optional<std::pair<std::string, std::string>> account_key(const OrderedJson& element) {
    const auto* login = record_field(element, "login_info", kLoginInfoIndex);
    if (login == nullptr) return std::nullopt;
    const auto* name = record_field(*login, "name", kNameIndex);
    const auto* user = record_field(*login, "username", kUserIndex);
    if (name == nullptr || user == nullptr || !name->is_string() || !user->is_string()) return std::nullopt;
    return std::pair(name->get<std::string>(), user->get<std::string>());
}

// The downloader settings are this device's own and never leave it.
OrderedJson without_downloader_config(OrderedJson element) {
    if (element.is_object()) {
        element.erase("downloader_config");
    } else if (element.is_array() && element.size() > kDownloaderConfigIndex) {
        // Cuts the tail as well: taking out position 3 alone would move a later field into its
        // place. Five fields become three.
        element.erase(element.begin() + kDownloaderConfigIndex, element.end());
    }
    return element;
}

}  // namespace

Result<std::string> service_account_list_text(const std::vector<CloudAPIConfig>& shared,
                                              const std::vector<HeldBackRecord>& held_back) {
    auto list = cloud_api_configs_to_json(shared);
    if (!list) return fail(list.error());
    std::set<std::pair<std::string, std::string>> present;
    for (const auto& record : shared) present.emplace(record.login_info.name, record.login_info.username);
    for (const auto& kept : held_back) {
        if (kept.local_file) continue;
        const auto key = account_key(kept.element);
        // A record without a readable key cannot be matched, so it is added rather than lost.
        if (key && present.contains(*key)) continue;
        list->push_back(without_downloader_config(kept.element));
    }
    return dump_compact_json(*list);
}

std::vector<HeldBackRecord> reseal_held_back_records(std::vector<HeldBackRecord> held_back,
                                                     std::string_view old_password,
                                                     std::string_view new_password) {
    for (auto& kept : held_back) {
        auto* login = field_of(kept.element, "login_info", kLoginInfoIndex);
        if (login == nullptr) continue;
        auto* sealed = field_of(*login, "login_info_string", kSealedIndex);
        if (sealed == nullptr || !sealed->is_string()) continue;
        auto plain = password_decrypt_base64(sealed->get<std::string>(), old_password, kAccountSalt);
        if (!plain) continue;
        auto resealed = password_encrypt_base64(*plain, new_password, kAccountSalt);
        // Overwriting waits until both steps have worked, so a failure leaves the old sealed text
        // whole.
        if (!resealed) continue;
        *sealed = std::move(*resealed);
    }
    return held_back;
}

}  // namespace cloudapi::accounts
