#include "vfs/crypt/crypt_context.hpp"

#include "vfs/provider/built_in_storages.hpp"
#include "crypt/file_format.hpp"
#include "crypt/name_cipher.hpp"

namespace cloudapi {

Result<EntryPtr> decrypt_file_name(const EntryPtr& entry, const std::string& password) {
    auto plain_name = crypt::decrypt_name_text(entry->get_name(), password);
    if (!plain_name) return fail(plain_name.error());
    const auto storage = api::built_in_storages().encrypted_folders();
    auto view = std::make_shared<Entry>(Entry::make(entry->get_attr(), *storage));
    auto context = std::make_shared<CryptContext>(CryptContext{password, *entry});
    context->state->plain_name.set(std::move(*plain_name));
    set_plain_size(*context, entry->is_file() ? crypt::plain_size_for(entry->get_size()) : 0);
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

}  // namespace cloudapi
