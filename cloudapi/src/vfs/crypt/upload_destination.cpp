#include "vfs/crypt/upload_destination.hpp"

#include "vfs/provider/api.hpp"
#include "crypt/file_format.hpp"
#include "crypt/name_cipher.hpp"
#include "vfs/crypt/crypt_context.hpp"
#include "vfs/entry/names.hpp"
#include "vfs/fh_table.hpp"

namespace cloudapi::vfs::crypt {

using cloudapi::crypt::encrypt_file_name;
using cloudapi::crypt::new_crypt_info;
using cloudapi::crypt::stored_size_for;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::fail;
using entry::Entry;
using entry::EntryPtr;

namespace {

// Read-write and create: a storage that makes files at once (a local folder)
// needs the create flag, the others only make the entry.
constexpr std::uint32_t kCreateFlags = 0x102;

// A stored entry together with its decrypted view.
struct StoredWithView {
    Entry stored;
    Entry view;
};

}  // namespace

Task<Result<EntryPtr>> make_encrypted_destination(const Entry& parent_view, Entry& plain,
                                                  std::uint64_t plain_size) {
    const auto folder = parent_view.get_crypt_context();
    if (!folder) co_return fail(ErrorKind::NotFound, "base file not found");
    auto info = new_crypt_info(folder->password);
    if (!info) co_return fail(info.error());
    auto stored_name = encrypt_file_name(plain.get_name(), folder->password);
    if (!stored_name) co_return fail(stored_name.error());
    if (auto fits = entry::check_stored_name_length(*stored_name); !fits) co_return fail(fits.error());
    const Entry& stored_folder = folder->base_entry;
    // A handle of its own: destinations of copies into one folder are made
    // side by side, and a storage that opens the new file for the create
    // files it under the handle, which one create would take from another.
    const std::uint64_t fh = fh_table().next_fh();
    auto stored = co_await stored_folder.get_api()->create_file(stored_folder, std::move(*stored_name), fh,
                                                                 kCreateFlags, false);
    if (!stored) co_return fail(stored.error());
    // The upload reads through its own handles: the create's is let go.
    if (auto closed = co_await stored_folder.get_api()->close_file(**stored, fh); !closed) {
        co_return fail(closed.error());
    }
    (*stored)->set_parent(stored_folder);
    auto context = std::make_shared<CryptContext>(CryptContext{folder->password, **stored});
    context->state->plain_name.set(plain.get_name());
    context->state->header_cache.set(std::move(*info));
    set_plain_size(*context, plain_size);
    link_decrypted_view(**stored, plain, std::move(context));
    (*stored)->set_size(stored_size_for(plain_size));
    // A copy's plain entry is held by nothing else until its upload ends:
    // the pointer the upload keeps owns both, pointing at the stored one.
    auto both = std::make_shared<StoredWithView>(StoredWithView{**stored, plain});
    co_return EntryPtr(both, &both->stored);
}

}  // namespace cloudapi::vfs::crypt
