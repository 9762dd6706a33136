// The unlock state carried by the entries that show the objects of an
// unlocked encrypted folder, and the decryption of an encrypted entry's name
// into its decrypted view.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/core_error.hpp"
#include "crypt/crypt_file_state.hpp"
#include "vfs/entry/entry.hpp"
#include "kit/task.hpp"

namespace cloudapi::vfs::crypt {

using kit::Result;
using kit::Task;
using entry::Entry;
using entry::EntryPtr;

inline constexpr std::string_view kEncryptedNameSuffix = ".tvcrypto";

struct CryptContext {
    // The folder password. A secret: it never reaches a log line.
    std::string password;
    // The cloud entry, with its encrypted name, that the decrypted entry stands for.
    Entry base_entry;
    // Shared by every copy of this context.
    std::shared_ptr<cloudapi::crypt::CryptFileState> state = std::make_shared<cloudapi::crypt::CryptFileState>();
};

// The decrypted view of an encrypted cloud entry: a new entry of the
// encrypted-folder storage with the plain name, the plain size (from the
// stored size, taken from the linked entry when there is one) and a fresh
// context, linked both ways with the stored entry. InvalidData "invalid file
// name" for a name without the suffix or too short, "invalid file name or
// password" when it does not decrypt. A file open through a view is given
// that view (sharing its cells and its context), so that every handle of
// one file sees one state. The caller sets the view's parent.
Result<EntryPtr> decrypt_file_name(const EntryPtr& entry, const std::string& password);

// Attaches a context to a view and the view to the stored entry.
void link_decrypted_view(const Entry& stored, Entry& view, std::shared_ptr<CryptContext> context);

std::string get_plain_name(const CryptContext& context);
std::uint64_t get_plain_size(const CryptContext& context);
void set_plain_size(const CryptContext& context, std::uint64_t size);

// Reads plain bytes of the plain-data entry for the encrypting read.
using PlainReader = std::function<Task<Result<std::vector<std::uint8_t>>>(
    const Entry&, std::uint64_t offset, std::uint64_t length)>;

// The bytes [offset, offset + length) of the stored (encrypted) form of the
// plain-data entry's content, reading plain bytes through `reader` one block
// at a time and sealing them under the context's header, which the
// destination got when it was made (InvalidData "invalid crypt file header"
// without one). The result ends where the plain data ends.
// Defined in crypt/encrypting_read.cpp.
Task<Result<std::vector<std::uint8_t>>> read_encrypted_range(const CryptContext& context,
                                                             const Entry& plain,
                                                             std::uint64_t offset,
                                                             std::uint64_t length,
                                                             const PlainReader& reader);

}  // namespace cloudapi::vfs::crypt
