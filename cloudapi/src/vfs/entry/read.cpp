#include "vfs/entry/read.hpp"

#include <algorithm>
#include <cstring>

#include "vfs/provider/api.hpp"
#include "vfs/crypt/crypt_context.hpp"
#include "vfs/crypt/decrypting_read.hpp"
#include "vfs/entry/download_source.hpp"
#include "vfs/entry/attached.hpp"
#include "vfs/entry/read_from_url.hpp"
#include "vfs/local_tmp_file.hpp"
#include "kit/logging/logging.hpp"
#include "kit/text_forms.hpp"

namespace cloudapi::vfs::entry {

using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::debug_quoted;
using kit::fail;
using crypt::CryptContext;
using crypt::PlainReader;
using crypt::read_decrypted_range;
using crypt::read_encrypted_range;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The view and its plain entry, when reads must give the encrypted form.
struct EncryptingRead {
    std::shared_ptr<CryptContext> context;
    Entry plain;
};

std::optional<EncryptingRead> encrypting_read_of(const Entry& entry) {
    const auto view = entry.get_decrypted_view();
    if (!view) return std::nullopt;
    auto linked = view->get_linked_entry();
    auto context = view->get_crypt_context();
    if (!linked || !context) return std::nullopt;
    return EncryptingRead{std::move(context), std::move(*linked)};
}

std::unexpected<CoreError> corrupted_range(const Entry& entry) {
    const std::string path = debug_quoted(entry.get_path());
    TV_ERROR("cloudapi::entry", "lazy_read {} file corrupted", path);
    return fail(ErrorKind::InvalidData, "file " + path + " corrupted");
}

}  // namespace

Task<Result<Bytes>> entry_read(const Entry& entry, std::uint64_t fh, std::uint64_t offset,
                               std::uint64_t length, ReaderKind kind) {
    if (entry.is_corrupted()) {
        co_return fail(ErrorKind::InvalidData, "read " + entry.get_name() + " error, file corrupted");
    }
    if (auto encrypting = encrypting_read_of(entry)) {
        // `fh` is the stored entry's handle, opened at the stored file; the
        // plain source was never opened under it. Read under `fh`, a source
        // of the same storage would be read as the stored file (a local
        // folder keys its descriptors by handle), which holds nothing yet.
        // The source is a copy's: its failed reads do not count against it.
        const PlainReader reader = [](const Entry& plain, std::uint64_t at, std::uint64_t n) {
            return entry_read(plain, kUnopenedHandle, at, n, ReaderKind::Copy);
        };
        co_return co_await read_encrypted_range(*encrypting->context, encrypting->plain, offset,
                                                length, reader);
    }
    // The linked entry is read as itself: from its local copy while its
    // upload is pending, which a restored entry's placeholder id cannot
    // be read from the storage. It is a copy's source.
    if (const auto linked = entry.get_linked_entry()) {
        co_return co_await entry_read(*linked, fh, offset, length, ReaderKind::Copy);
    }
    if (const auto local = entry.get_local_entry()) {
        const std::uint64_t size = entry.get_size();
        if (offset <= size) length = std::min(length, size - offset);
        const PieceReader reader = [fh, kind](const Entry& piece, std::uint64_t at, std::uint64_t n) {
            return download_source().read(piece, fh, at, n, kind);
        };
        co_return co_await local->read_at(offset, length, reader);
    }
    // A decrypted view reads its stored file as a read of the same kind: a
    // copy's failed reads leave the stored file readable for its own readers.
    if (const auto context = entry.get_crypt_context()) {
        if (offset >= entry.get_size()) co_return Bytes{};
        co_return co_await read_decrypted_range(*context, fh, offset, length, false, kind);
    }
    co_return co_await download_source().read(entry, fh, offset, length, kind);
}

Task<Result<std::uint64_t>> entry_read_to(const Entry& entry, std::uint64_t fh,
                                          std::uint64_t offset, std::span<std::uint8_t> dest,
                                          ReaderKind kind) {
    const bool plain = !entry.is_corrupted() && !encrypting_read_of(entry) && !entry.get_local_entry() &&
                       !entry.get_crypt_context();
    if (plain) {
        if (const auto linked = entry.get_linked_entry()) {
            co_return co_await entry_read_to(*linked, fh, offset, dest, ReaderKind::Copy);
        }
        co_return co_await download_source().read_to(entry, fh, offset, dest, kind);
    }
    auto bytes = co_await entry_read(entry, fh, offset, dest.size(), kind);
    if (!bytes) co_return std::unexpected(bytes.error());
    const std::size_t n = std::min(bytes->size(), dest.size());
    std::memcpy(dest.data(), bytes->data(), n);
    co_return n;
}

Task<Result<Bytes>> read_file_range(const Entry& entry, std::uint64_t offset,
                                    std::uint64_t length, ReaderKind kind) {
    if (entry.is_corrupted()) co_return corrupted_range(entry);
    if (auto encrypting = encrypting_read_of(entry)) {
        const PlainReader reader = [kind](const Entry& plain, std::uint64_t at, std::uint64_t n) {
            return read_file_range(plain, at, n, kind);
        };
        co_return co_await read_encrypted_range(*encrypting->context, encrypting->plain, offset,
                                                length, reader);
    }
    if (const auto linked = entry.get_linked_entry()) {
        co_return co_await read_file_range(*linked, offset, length, ReaderKind::Copy);
    }
    if (const auto local = entry.get_local_entry()) {
        const PieceReader reader = [kind](const Entry& piece, std::uint64_t at, std::uint64_t n) {
            return read_range_direct(piece, at, n, kind);
        };
        co_return co_await local->read_at(offset, length, reader);
    }
    co_return co_await read_range_direct(entry, offset, length, kind);
}

Task<Result<Bytes>> read_range_direct(const Entry& entry, std::uint64_t offset,
                                      std::uint64_t length, ReaderKind kind) {
    if (entry.is_corrupted()) co_return corrupted_range(entry);
    if (offset >= entry.get_size()) co_return Bytes{};
    if (const auto content = entry.get_inline_content()) {
        if (offset >= content->size()) co_return Bytes{};
        const std::uint64_t end = offset + std::min<std::uint64_t>(length, content->size() - offset);
        co_return Bytes(content->begin() + static_cast<std::ptrdiff_t>(offset),
                        content->begin() + static_cast<std::ptrdiff_t>(end));
    }
    if (const auto context = entry.get_crypt_context()) {
        co_return co_await read_decrypted_range(*context, 0, offset, length, true, kind);
    }
    const auto storage = entry.get_api();
    if (storage->storage_kind() == 1) {
        co_return co_await read_bytes_from_url(entry, offset, length, kDirectReadTimeout, kind);
    }
    co_return co_await storage->lazy_read(entry, offset, length);
}

Task<VoidResult> open_entry_for_read(const Entry& entry, std::uint64_t fh, std::uint32_t flags) {
    if (entry.is_corrupted()) {
        co_return fail(ErrorKind::InvalidData, "open " + entry.get_name() + " error: file corrupted");
    }
    if (const auto local = entry.get_local_entry()) {
        auto opened = co_await open_downloader(*local->entry(), fh, flags);
        // An upload that ended meanwhile detached the local file and deleted
        // it: the cloud file holds the content now.
        if (!opened && entry.get_local_entry() != local) co_return co_await open_entry_for_read(entry, fh, flags);
        if (!opened) co_return opened;
        if (const auto shadow = local->shadow()) co_return co_await open_downloader(*shadow, fh, flags);
        co_return opened;
    }
    if (const auto linked = entry.get_linked_entry()) {
        co_return co_await open_entry_for_read(*linked, fh, flags);
    }
    co_return co_await open_downloader(entry, fh, flags);
}

}  // namespace cloudapi::vfs::entry
