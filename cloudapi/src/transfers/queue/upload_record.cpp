/*
 * Turns a task's kind and its UploadTask into one flat byte string and back. The bytes carry no
 * field names or version number, so the writing and the reading side must go through the fields in
 * the same order. Numbers are little-endian with a fixed width, a text is its 8-byte length and
 * then its bytes, and an optional value starts with a tag byte of 0 or 1. Encoding measures the
 * record, then appends to a single buffer; decoding moves a cursor over the input and stops at the
 * first field that does not fit, except in the optional tail.
 */
#include "transfers/queue/upload_record.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

#include "kit/utf8.hpp"

namespace cloudapi::transfers::queue {

using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::fail;
using kit::is_valid_utf8;
using kit::make_error;

namespace {

// The 8 is the length prefix: "abc" takes 11 bytes.
std::size_t text_size(std::string_view text) { return 8 + text.size(); }

// An absent text still takes its tag byte, so none is 1 byte and "abc" is 12.
std::size_t optional_text_size(const std::optional<std::string>& text) {
    return 1 + (text ? text_size(*text) : 0);
}

// Mirrors the writes of encode_upload_record field by field. The sum only reserves the buffer, so
// a field forgotten here costs a reallocation, not a wrong record.
std::size_t encoded_size(const UploadTask& record) {
    std::size_t size = 4 + 4 + text_size(record.source.value) + text_size(record.parent_path) +
                       text_size(record.name) + 8 + optional_text_size(record.stored_name) +
                       optional_text_size(record.upload_info_string) +
                       optional_text_size(record.shadow_id) + 1 + 1;
    // The count and two 8-byte bounds per range: three ranges take 8 + 48 = 56 bytes. The tag byte
    // is already in the sum above.
    if (record.filled_ranges) size += 8 + record.filled_ranges->size() * 16;
    if (record.owner) {
        size += 4 + text_size(record.owner->first);
        if (record.owner->kind == TaskOwner::Backup) size += text_size(record.owner->second);
    }
    // Unlike the other optional texts, an absent folder takes no byte at all, not even a 0 tag.
    if (record.stored_folder) size += optional_text_size(record.stored_folder);
    return size;
}

class Writer {
public:
    explicit Writer(std::size_t size) { out_.reserve(size); }

    void u8(std::uint8_t value) { out_.push_back(static_cast<char>(value)); }
    void u32(std::uint32_t value) { little_endian(value, 4); }
    void u64(std::uint64_t value) { little_endian(value, 8); }
    void text(std::string_view value) {
        u64(value.size());
        out_.append(value);
    }
    void optional_text(const std::optional<std::string>& value) {
        u8(value ? 1 : 0);
        if (value) text(*value);
    }
    // Moves the buffer out, so this has to be the last call on a Writer.
    std::string take() { return std::move(out_); }

private:
    // Shifting makes the byte order independent of the machine: 0x0102 in 4 bytes becomes 02 01 00
    // 00.
    void little_endian(std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
    std::string out_;
};

CoreError broken(std::string_view what) {
    return make_error(ErrorKind::FixedWidthCodecError, "invalid upload record: " + std::string(what));
}

// A cursor over bytes it does not own: they must outlive the Reader, while the strings it returns
// are copies. Copying a Reader gives a second, independent cursor at the same place.
class Reader {
public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    // `bytes` may be at most 8, or the shift would exceed the width of the value. Too little input
    // is an error that leaves the cursor where it was.
    Result<std::uint64_t> number(std::size_t bytes) {
        if (rest_.size() < bytes) return std::unexpected(broken("value too short"));
        std::uint64_t value = 0;
        // The cast to unsigned char matters: where char is signed, a byte of 0x80 or more would
        // otherwise spread ones over all the higher bits.
        for (std::size_t i = 0; i < bytes; ++i)
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(rest_[i])) << (8 * i);
        rest_.remove_prefix(bytes);
        return value;
    }
    Result<std::string> bytes() {
        auto length = number(8);
        if (!length) return std::unexpected(length.error());
        // Checked before the copy, so a damaged length can neither cause a huge allocation nor
        // move the cursor past the end.
        if (rest_.size() < *length) return std::unexpected(broken("value too short"));
        std::string out(rest_.substr(0, *length));
        rest_.remove_prefix(*length);
        return out;
    }
    Result<std::string> text() {
        auto out = bytes();
        if (out && !is_valid_utf8(*out)) return std::unexpected(broken("text is not UTF-8"));
        return out;
    }
    Result<bool> tag() {
        auto value = number(1);
        if (!value) return std::unexpected(value.error());
        if (*value > 1) return std::unexpected(broken("option tag out of range"));
        return *value == 1;
    }
    Result<std::optional<std::string>> optional_text() {
        auto present = tag();
        if (!present) return std::unexpected(present.error());
        if (!*present) return std::optional<std::string>();
        auto value = text();
        if (!value) return std::unexpected(value.error());
        return std::optional<std::string>(std::move(*value));
    }
    std::size_t left() const { return rest_.size(); }

private:
    std::string_view rest_;
};

// Assigns the value of a Result to `target`, or returns its error.
#define TV_TAKE(target, expr)                                   \
    do {                                                        \
        auto taken_ = (expr);                                   \
        if (!taken_) return std::unexpected(taken_.error());    \
        target = std::move(*taken_);                            \
    } while (false)

}  // namespace

Result<std::string> encode_upload_record(TaskKind kind, const UploadTask& record) {
    // Decoding rejects owner texts that are not UTF-8, so a backup with such a path is refused
    // before anything is written.
    if (record.owner && record.owner->kind == TaskOwner::Backup &&
        (!is_valid_utf8(record.owner->first) || !is_valid_utf8(record.owner->second))) {
        return fail(ErrorKind::KeyValueStoreError, "path contains invalid UTF-8 characters");
    }
    Writer out(encoded_size(record));
    // The numeric values of this enum and of the source and owner kinds are part of the stored
    // form; renumbering them would change the meaning of records already written.
    out.u32(static_cast<std::uint32_t>(kind));
    out.u32(record.source.kind);
    out.text(record.source.value);
    out.text(record.parent_path);
    out.text(record.name);
    out.u64(record.size);
    out.optional_text(record.stored_name);
    out.optional_text(record.upload_info_string);
    out.optional_text(record.shadow_id);
    // An empty list stays distinct from none: tag 1 with count 0 against tag 0.
    out.u8(record.filled_ranges ? 1 : 0);
    if (record.filled_ranges) {
        out.u64(record.filled_ranges->size());
        for (const auto& [start, end] : *record.filled_ranges) {
            out.u64(start);
            out.u64(end);
        }
    }
    out.u8(record.owner ? 1 : 0);
    if (record.owner) {
        out.u32(record.owner->kind);
        out.text(record.owner->first);
        if (record.owner->kind == TaskOwner::Backup) out.text(record.owner->second);
    }
    // After the last field, where readers of records without it stop: only
    // a sealed file's record has it, and every other record stays as it was.
    if (record.stored_folder) out.optional_text(record.stored_folder);
    return out.take();
}

Result<std::pair<TaskKind, UploadTask>> decode_upload_record(std::string_view bytes) {
    Reader in(bytes);
    UploadTask record;
    std::uint64_t kind = 0;
    TV_TAKE(kind, in.number(4));
    // Each enum number is range-checked before it is cast, so no record comes out with a kind
    // outside the known values.
    if (kind > 1) return std::unexpected(broken("kind out of range"));
    std::uint64_t source = 0;
    TV_TAKE(source, in.number(4));
    if (source > 2) return std::unexpected(broken("source out of range"));
    record.source.kind = static_cast<UploadSource::Kind>(source);
    // Content is arbitrary bytes and skips the UTF-8 check that the other source kinds get.
    if (record.source.kind == UploadSource::SourceContent)
        TV_TAKE(record.source.value, in.bytes());
    else
        TV_TAKE(record.source.value, in.text());
    TV_TAKE(record.parent_path, in.text());
    TV_TAKE(record.name, in.text());
    TV_TAKE(record.size, in.number(8));
    TV_TAKE(record.stored_name, in.optional_text());
    TV_TAKE(record.upload_info_string, in.optional_text());
    TV_TAKE(record.shadow_id, in.optional_text());
    bool present = false;
    TV_TAKE(present, in.tag());
    if (present) {
        std::uint64_t count = 0;
        TV_TAKE(count, in.number(8));
        // A range takes 16 bytes, so with 40 bytes left a count of 3 is refused. This bounds the
        // reserve below, and dividing, unlike count * 16, cannot overflow.
        if (count > in.left() / 16) return std::unexpected(broken("range count too large"));
        ByteRanges ranges;
        ranges.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t start = 0;
            std::uint64_t end = 0;
            TV_TAKE(start, in.number(8));
            TV_TAKE(end, in.number(8));
            ranges.emplace_back(start, end);
        }
        record.filled_ranges = std::move(ranges);
    }
    TV_TAKE(present, in.tag());
    if (present) {
        std::uint64_t owner = 0;
        TV_TAKE(owner, in.number(4));
        if (owner > 1) return std::unexpected(broken("owner out of range"));
        TaskOwner value;
        value.kind = static_cast<TaskOwner::Kind>(owner);
        TV_TAKE(value.first, in.text());
        // The second text is there only for a backup; reading it for the other kind would run into
        // whatever follows.
        if (value.kind == TaskOwner::Backup) TV_TAKE(value.second, in.text());
        record.owner = std::move(value);
    }
    // Other bytes after the last field are ignored, as before.
    if (in.left() > 0) {
        // Reads through a copy and drops its errors, so an unreadable tail leaves the record
        // valid, just without the folder.
        Reader rest = in;
        auto stored_folder = rest.optional_text();
        // The leading slash tells a folder from unrelated trailing bytes; a 0 tag, an empty text
        // or one without the slash leaves the field unset.
        if (stored_folder && *stored_folder && stored_folder->value().starts_with('/'))
            record.stored_folder = std::move(*stored_folder);
    }
    return std::pair<TaskKind, UploadTask>(static_cast<TaskKind>(kind), std::move(record));
}

#undef TV_TAKE

}  // namespace cloudapi::transfers::queue
