/*
 * Computes the hashes needed for an upload and keeps the file-level results on the entry. The
 * digest and slice routines share one path: a linked entry can be hashed in the entry's place;
 * otherwise the file is opened for the task's process, read from the start, closed, and the result
 * stored. The slice routines hash the whole file and its slices in a single read. Reading reports
 * progress to the task and therefore waits while it is paused.
 */
#include "transfers/queue/upload_hashes.hpp"

#include <openssl/evp.h>

#include <cctype>
#include <memory>
#include <utility>

#include "transfers/queue/hash_reset.hpp"
#include "crypt/password_cipher.hpp"
#include "vfs/entry/read.hpp"
#include "vfs/fs/file_handles.hpp"
#include "transfers/queue/transfer_task.hpp"
#include "vfs/virtual_file_system.hpp"

namespace cloudapi::transfers::queue {

using crypt::base64_encode;
using crypt::md5_hex;
using crypt::md5_hex_string;
using crypt::text_bytes;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using vfs::get_file_system;
using vfs::entry::Entry;
using vfs::entry::EntryPtr;
using vfs::entry::HashKind;
using vfs::entry::entry_read;
using vfs::entry::read_file_range;
using vfs::fs::ProcessInfo;
using vfs::fs::close_file_handle;
using vfs::fs::open_file;

namespace {

// 16 MiB for each read. A whole-file digest is the same for any chunk size, so this affects only
// memory use and how often progress is reported.
constexpr std::uint64_t kWholeDigestChunk = 16777216;

// A running MD5 or SHA-1.
class Digest {
public:
    explicit Digest(const EVP_MD* md) : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        EVP_DigestInit_ex(context_.get(), md, nullptr);
    }
    void update(std::span<const std::uint8_t> bytes) {
        EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
    }
    // Ends the digest: no update may follow. The buffer has room for the longest digest and is cut
    // to the real length, 16 bytes for MD5 and 20 for SHA-1.
    std::vector<std::uint8_t> finish() {
        std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_.get(), out.data(), &length);
        out.resize(length);
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};

std::vector<std::uint8_t> digest_of(const EVP_MD* md, std::span<const std::uint8_t> bytes) {
    Digest digest(md);
    digest.update(bytes);
    return digest.finish();
}

std::string hex(std::span<const std::uint8_t> bytes, bool upper_case) {
    const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        // High half first, so the byte 0xAF becomes "af" or "AF".
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
    return out;
}

std::string ascii_case(std::string text, bool upper_case) {
    for (char& c : text) {
        // The character functions are undefined for negative values other than EOF, which a plain
        // char can hold, hence the unsigned step.
        const auto byte = static_cast<unsigned char>(c);
        c = static_cast<char>(upper_case ? std::toupper(byte) : std::tolower(byte));
    }
    return text;
}

// A handle opened for reading on behalf of the task's process; closed when
// the reading ends (the outcome of the close does not matter).
struct HashReader {
    // Shares ownership, so the entry stays alive across the waits between reads.
    EntryPtr entry;
    std::uint64_t fh = 0;
};

Task<Result<HashReader>> open_for_hashing(const EntryPtr& entry, const TransferTask& task) {
    ProcessInfo process = task.process_info();
    auto fh = co_await open_file(*get_file_system(), std::move(process), entry, 0);
    if (!fh) co_return std::unexpected(fh.error());
    co_return HashReader{entry, *fh};
}

Task<void> close_hashing(const HashReader& reader) {
    co_await close_file_handle(*get_file_system(), reader.fh, 0, false);
}

// Reads the entry chunk by chunk from the start, handing every chunk to
// `consume` and reporting the bytes read to the task, until a read comes
// back empty or the (current) size is reached.
template <class Consume>
Task<VoidResult> read_chunks(const HashReader& reader, std::uint64_t chunk, TransferTask& task,
                             Consume&& consume) {
    std::uint64_t position = 0;
    while (position < reader.entry->get_size()) {
        auto bytes = co_await entry_read(*reader.entry, reader.fh, position, chunk);
        if (!bytes) co_return std::unexpected(bytes.error());
        // Ends the loop when the data runs out before the reported size; otherwise the position
        // would stand still and the loop would never end.
        if (bytes->empty()) break;
        // One read makes one call, and the segment and slice hashes take each call as one full
        // piece, with only the last one shorter. Pieces of 4 MiB cut a 10 MiB file into 4, 4 and 2
        // MiB.
        consume(std::span<const std::uint8_t>(*bytes));
        position += bytes->size();
        co_await task.update_transferred_size(position);
    }
    co_return VoidResult{};
}

}  // namespace

std::uint64_t segment_hash_size(std::uint64_t size) {
    // A size exactly on a limit keeps the smaller segment. 200000000 bytes is above the first
    // limit and within the second, so it gets segments of 524288 bytes, 382 of them.
    if (size <= 134217728) return 262144;
    if (size <= 268435456) return 524288;
    if (size <= 536870912) return 1048576;
    return 2097152;
}

Task<Result<std::string>> prepare_upload_source(EntryPtr entry, HashKind kind, TransferTask& task) {
    if (const auto linked = entry->get_linked_entry()) {
        const auto linked_entry = std::make_shared<Entry>(*linked);
        auto text = co_await prepare_upload_source(linked_entry, kind, task);
        if (!text) co_return text;
        // The inner call stores its result on the linked entry, so this entry needs its own. The
        // recursion also follows a link of the linked entry.
        entry->set_hash(kind, *text);
        co_return text;
    }
    // While the hash counts as reset, a cached value is passed over and the file is read again.
    if (!is_hash_reset(*entry)) {
        if (auto cached = entry->get_hash(kind)) co_return std::move(*cached);
    }
    auto reader = co_await open_for_hashing(entry, task);
    if (!reader) co_return std::unexpected(reader.error());

    std::string text;
    if (kind == HashKind::Md5 || kind == HashKind::Sha1) {
        Digest digest(kind == HashKind::Md5 ? EVP_md5() : EVP_sha1());
        auto consume = [&](std::span<const std::uint8_t> chunk) { digest.update(chunk); };
        auto read = co_await read_chunks(*reader, kWholeDigestChunk, task, consume);
        // Closed before the outcome of the read is looked at, so that a failed read does not leave
        // the handle open.
        co_await close_hashing(*reader);
        if (!read) co_return std::unexpected(read.error());
        text = hex(digest.finish(), false);
    } else {
        // The remaining kinds get a SHA-1 over the raw SHA-1s of the segments, in upper case. A
        // file of 300000 bytes has segments of 262144 and 37856 bytes, so the outer digest runs
        // over 40 bytes.
        Digest outer(EVP_sha1());
        const std::uint64_t segment = segment_hash_size(entry->get_size());
        auto consume = [&](std::span<const std::uint8_t> chunk) { outer.update(digest_of(EVP_sha1(), chunk)); };
        auto read = co_await read_chunks(*reader, segment, task, consume);
        co_await close_hashing(*reader);
        if (!read) co_return std::unexpected(read.error());
        text = hex(outer.finish(), true);
    }
    entry->set_hash(kind, text);
    co_return text;
}

Task<Result<SliceMd5List>> slice_md5_list(EntryPtr entry, std::uint64_t slice_size, TransferTask& task) {
    // An entry whose hash is reset is read itself, even when it has a linked entry.
    if (!is_hash_reset(*entry)) {
        if (const auto linked = entry->get_linked_entry()) {
            const auto linked_entry = std::make_shared<Entry>(*linked);
            auto result = co_await slice_md5_list(linked_entry, slice_size, task);
            if (!result) co_return result;
            entry->set_hash(HashKind::Md5, result->whole_md5);
            co_return result;
        }
    }
    auto reader = co_await open_for_hashing(entry, task);
    if (!reader) co_return std::unexpected(reader.error());
    Digest whole(EVP_md5());
    SliceMd5List result;
    auto consume = [&](std::span<const std::uint8_t> slice) {
        whole.update(slice);
        result.slices.push_back(md5_hex_string(slice));
    };
    auto read = co_await read_chunks(*reader, slice_size, task, consume);
    co_await close_hashing(*reader);
    if (!read) co_return std::unexpected(read.error());
    result.whole_md5 = hex(whole.finish(), false);
    // Only the whole-file hash is kept on the entry. The slice hashes are not, so a cached hash
    // cannot replace the read here as it does in prepare_upload_source.
    entry->set_hash(HashKind::Md5, result.whole_md5);
    co_return result;
}

Task<Result<SliceMd5Summary>> slice_md5_summary(EntryPtr entry, std::uint64_t slice_size,
                                                TransferTask& task) {
    if (!is_hash_reset(*entry)) {
        if (const auto linked = entry->get_linked_entry()) {
            const auto linked_entry = std::make_shared<Entry>(*linked);
            auto result = co_await slice_md5_summary(linked_entry, slice_size, task);
            if (!result) co_return result;
            // The summary carries upper case while the entry holds lower case, so the text is
            // turned back before it is stored.
            entry->set_hash(HashKind::Md5, ascii_case(result->whole_md5, false));
            co_return result;
        }
    }
    auto reader = co_await open_for_hashing(entry, task);
    if (!reader) co_return std::unexpected(reader.error());
    Digest whole(EVP_md5());
    SliceMd5Summary result;
    std::vector<std::string> slice_texts;
    std::uint32_t part = 1;
    auto consume = [&](std::span<const std::uint8_t> slice) {
        whole.update(slice);
        const auto digest = digest_of(EVP_md5(), slice);
        slice_texts.push_back(hex(digest, true));
        // Encodes the 16 raw digest bytes, not their hex text. The key is the part number before
        // the increment, so parts count from 1.
        result.part_md5_base64.emplace(part++, base64_encode(digest));
    };
    auto read = co_await read_chunks(*reader, slice_size, task, consume);
    co_await close_hashing(*reader);
    if (!read) co_return std::unexpected(read.error());
    const std::string whole_lower = hex(whole.finish(), false);
    // Only a file longer than one slice gets a hash of hashes: the MD5 of the upper-case slice
    // texts joined by newlines, with none at the end. 10 bytes in slices of 4 give three texts of
    // 32 characters and two newlines, 98 characters in all. A file of exactly one slice uses its
    // whole-file MD5.
    if (entry->get_size() > slice_size) {
        std::string joined;
        for (std::size_t i = 0; i < slice_texts.size(); ++i) {
            if (i > 0) joined.push_back('\n');
            joined += slice_texts[i];
        }
        result.slice_md5 = md5_hex(text_bytes(joined), true);
    } else {
        result.slice_md5 = whole_lower;
    }
    entry->set_hash(HashKind::Md5, whole_lower);
    result.whole_md5 = ascii_case(whole_lower, true);
    // Applied after either branch, since the single-slice case took over the lower-case text.
    result.slice_md5 = ascii_case(result.slice_md5, true);
    co_return result;
}

// Holds the whole range in memory at once, so the length decides the memory needed. It reports no
// progress and stores nothing on the entry, as the result covers just a part of the file.
Task<Result<std::string>> sha1_hex_of_range(EntryPtr entry, std::uint64_t offset, std::uint64_t length) {
    auto bytes = co_await read_file_range(*entry, offset, length);
    if (!bytes) co_return std::unexpected(bytes.error());
    co_return hex(digest_of(EVP_sha1(), *bytes), false);
}

}  // namespace cloudapi::transfers::queue
