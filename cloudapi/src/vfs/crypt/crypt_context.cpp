#include "vfs/crypt/crypt_context.hpp"

#include "vfs/provider/built_in_storages.hpp"
#include "crypt/file_format.hpp"
#include "crypt/name_cipher.hpp"
#include "vfs/fh_table.hpp"

namespace cloudapi::vfs::crypt {

using kit::Result;
using kit::fail;
using entry::Entry;
using entry::EntryPtr;
using entry::FlagCell;

namespace {

// One stored object: the same entry, or another entry of the same account
// and id (storages that list afresh give a new entry at every listing).
bool same_stored_file(const Entry& a, const Entry& b) {
    if (a.shares_state_with(b)) return true;
    const std::string id = a.get_id();
    return !id.empty() && a.api_name() == b.api_name() && a.api_user() == b.api_user() && id == b.get_id();
}

// The view through which the stored file is open, if it is. Its handles
// share the plaintext blocks not sealed yet, the plain size and the header
// of the file being written; a second view made from a listing would know
// only what is sealed on the storage, and would seal on its own. A view
// unlinked while open is another file by now, whatever its stored id.
std::optional<Entry> open_view_of(const Entry& stored, const std::string& password) {
    std::optional<Entry> found;
    fh_table().for_each([&](std::uint64_t, const OpenFile& row) {
        if (found || row.entry->get_shared_flag(FlagCell::Unlinked)) return;
        const auto context = row.entry->get_crypt_context();
        if (context && context->password == password && same_stored_file(context->base_entry, stored)) {
            found = *row.entry;
        }
    });
    return found;
}

}  // namespace

Result<EntryPtr> decrypt_file_name(const EntryPtr& entry, const std::string& password) {
    auto plain_name = cloudapi::crypt::decrypt_name_text(entry->get_name(), password);
    if (!plain_name) return fail(plain_name.error());
    if (entry->is_file()) {
        if (auto open = open_view_of(*entry, password)) {
            entry->set_decrypted_view(*open);
            return std::make_shared<Entry>(std::move(*open));
        }
    }
    const auto storage = provider::built_in_storages().encrypted_folders();
    auto view = std::make_shared<Entry>(Entry::make(entry->get_attr(), *storage));
    auto context = std::make_shared<CryptContext>(CryptContext{password, *entry});
    context->state->plain_name.set(std::move(*plain_name));
    set_plain_size(*context, entry->is_file() ? cloudapi::crypt::plain_size_for(entry->get_size()) : 0);
    view->set_name(get_plain_name(*context));
    view->set_size(get_plain_size(*context));
    link_decrypted_view(*entry, *view, std::move(context));
    return view;
}

void link_decrypted_view(const Entry& stored, Entry& view, std::shared_ptr<CryptContext> context) {
    view.set_crypt_context(std::move(context));
    Entry target = stored;
    target.set_decrypted_view(view);
}

std::string get_plain_name(const CryptContext& context) { return context.state->plain_name.get(); }

std::uint64_t get_plain_size(const CryptContext& context) { return context.state->plain_size.get(); }

void set_plain_size(const CryptContext& context, std::uint64_t size) { context.state->plain_size.set(size); }

}  // namespace cloudapi::vfs::crypt
