// What comes back from a storage in an encrypted folder: the 44-byte file
// header, the cipher blocks after it, the stored names and the base-UTF-8
// text they are packed in. The content key is derived once for a fixed
// header (a derivation takes tens of milliseconds, and the fuzzer cannot
// forge the tags it guards anyway); blocks sealed under it must open to
// what was sealed, a header taken must name a block size the readers can
// hold, names encrypted must decrypt to the name, and bytes
// that pack unambiguously must unpack to themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypt/base_utf8.hpp"
#include "crypt/block_cipher.hpp"
#include "crypt/file_format.hpp"
#include "crypt/name_cipher.hpp"
#include "kit/utf8.hpp"

namespace {

using cloudapi::crypt::CryptInfo;
using cloudapi::crypt::crypt_info_from_header;
using cloudapi::crypt::decrypt_name_text;
using cloudapi::crypt::encrypt_file_name;
using cloudapi::crypt::forget_remembered_names;
using cloudapi::crypt::kBlockSize;
using cloudapi::crypt::kHeaderSize;
using cloudapi::crypt::kNonceSize;
using cloudapi::crypt::kSaltSize;
using cloudapi::crypt::open_block;
using cloudapi::crypt::pack_base_utf8;
using cloudapi::crypt::packs_ambiguously;
using cloudapi::crypt::parse_crypt_header;
using cloudapi::crypt::seal_block;
using cloudapi::crypt::unpack_base_utf8;

constexpr std::string_view kPassword = "fuzz password";

// A header of a 4096-byte block size with a fixed salt and nonce.
const CryptInfo& fixed_info() {
    static const CryptInfo info = [] {
        std::vector<std::uint8_t> header(kHeaderSize);
        for (std::size_t i = 0; i < kSaltSize + kNonceSize; ++i) header[i] = static_cast<std::uint8_t>(i * 7 + 1);
        header[kSaltSize + kNonceSize + 1] = 0x10;
        auto read = crypt_info_from_header(kPassword, header);
        if (!read) std::abort();
        return *read;
    }();
    return info;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // A header taken is one whose blocks can be read and held: never a
    // block size of 0 or beyond what this system writes.
    auto header = parse_crypt_header(bytes.first(std::min(size, kHeaderSize)));
    if (header && (header->block_size == 0 || header->block_size > kBlockSize)) std::abort();
    (void)parse_crypt_header(bytes);
    const CryptInfo& info = fixed_info();
    const std::uint64_t index = size > 0 ? data[0] : 0;
    (void)open_block(info, bytes, index);
    if (size <= info.block_size) {
        auto sealed = seal_block(info, bytes, index);
        if (!sealed) std::abort();
        auto opened = open_block(info, *sealed, index);
        if (!opened || !std::equal(opened->begin(), opened->end(), bytes.begin(), bytes.end())) std::abort();
    }

    (void)decrypt_name_text(text, kPassword);
    const std::vector<std::uint8_t> unpacked = unpack_base_utf8(text);
    if (!packs_ambiguously(bytes) && unpack_base_utf8(pack_base_utf8(bytes)) != std::vector(bytes.begin(), bytes.end())) {
        std::abort();
    }
    const std::string name = cloudapi::kit::utf8_lossy(text.substr(0, 255));
    auto stored = encrypt_file_name(name, kPassword);
    if (!stored) std::abort();
    auto plain = decrypt_name_text(*stored, kPassword);
    if (!plain || *plain != name) std::abort();
    // Remembered now: the second decryption must give the same name.
    if (decrypt_name_text(*stored, kPassword) != plain) std::abort();
    // Each input leaves the heap as it found it; a remembered name per input
    // made libFuzzer scan the whole heap for leaks after every one.
    forget_remembered_names();
    return 0;
}
