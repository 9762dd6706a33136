// Creating a file on the platform from its content hash: no bytes are sent
// when the platform knows the content; otherwise the part upload that the
// creation request opened is saved in the entry for upload() to send.
#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "transfers/queue/hash_reset.hpp"
#include "crypt/password_cipher.hpp"
#include "storages/aliyundrive_open/aliyundrive_api.hpp"
#include "storages/aliyundrive_open/upload_records.hpp"
#include "storages/aliyundrive_open/upload_state.hpp"
#include "vfs/entry/read.hpp"
#include "vfs/entry/write.hpp"
#include "transfers/queue/upload_hashes.hpp"

namespace cloudapi::storages::aliyundrive_open {

using crypt::base64_encode;
using http_client::HttpMethod;
using kit::AliyunDriveErrorInfo;
using kit::CoreError;
using kit::ErrorKind;
using kit::RapidUploadFailure;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::fail;
using transfers::queue::TransferTask;
using transfers::queue::is_hash_reset;
using transfers::queue::prepare_upload_source;
using vfs::entry::Entry;
using vfs::entry::EntryPtr;
using vfs::entry::HashKind;
using vfs::entry::read_file_range;
using vfs::entry::set_upload_info_string;

namespace {

// Only larger files are asked about their first bytes.
constexpr std::uint64_t kPreHashThreshold = 16777216;
constexpr std::uint64_t kPreHashLength = 1024;
constexpr std::uint64_t kProofLength = 8;

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

std::string sha1_upper_hex(const std::vector<std::uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02X}", digest[i]);
    return out;
}

// The SHA-1 the entry remembers (its linked entry's when it has one),
// unless the platform refused the entry's hashes before.
std::optional<std::string> known_sha1(const Entry& entry) {
    if (is_hash_reset(entry)) return std::nullopt;
    if (auto linked = entry.get_linked_entry()) return linked->get_hash(HashKind::Sha1);
    return entry.get_hash(HashKind::Sha1);
}

}  // namespace

// The offset of the proof bytes: the first 8 bytes of MD5(token) as a
// big-endian number, modulo the size (0 for an empty file).
std::uint64_t aliyundrive_proof_offset(std::string_view access_token, std::uint64_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(access_token.data(), access_token.size(), digest, &length, EVP_md5(), nullptr);
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | digest[i];
    return size == 0 ? 0 : value % size;
}

Task<std::optional<std::string>> AliyunDriveOpenAPI::compute_proof_code(EntryPtr entry) {
    // The proof is made with the token the final request carries: make it
    // valid first, then copy it.
    if (auto token = co_await ensure_access_token(); !token) co_return std::nullopt;
    const std::string token = current_access_token();
    const std::uint64_t size = entry->get_size();
    const std::uint64_t offset = aliyundrive_proof_offset(token, size);
    auto bytes = co_await read_file_range(*entry, offset, std::min(kProofLength, size - offset));
    if (!bytes) co_return std::nullopt;
    co_return base64_encode(*bytes);
}

Task<Result<CreateFileResult>> AliyunDriveOpenAPI::create_cloud_file(const CreateFileBody& body) {
    co_return co_await call_api_as<CreateFileResult>("/adrive/v1.0/openFile/create", HttpMethod::Post,
                                                     create_file_json(body));
}

Task<VoidResult> AliyunDriveOpenAPI::rapid_upload(EntryPtr entry, bool plain, TransferTask& task) {
    const auto parent = entry->get_parent();
    if (!parent) {
        co_return fail(ErrorKind::NotFound,
                       fmt::format("aliyundrive rapid upload {} failed, parent entry not found", entry->get_path()));
    }
    // A part upload saved by an earlier run (a restart restores its task)
    // goes on where it stopped: a new creation would open another upload
    // and send every part again.
    if (auto saved = entry->get_upload_info_string(); saved && decode_upload_token(*saved)) {
        co_return fail(CoreError::rapid_upload(RapidUploadFailure::Case::CantRapidUpload,
                                               fmt::format("can't rapid upload {} for now", entry->get_path())));
    }
    auto folder = co_await parse_file_id(parent->get_id());
    if (!folder) co_return fail(std::move(folder.error()));
    const std::uint64_t size = entry->get_size();
    const PartPlan plan = plan_upload_parts(size);
    CreateFileBody body;
    body.drive_id = folder->first;
    body.parent_file_id = folder->second;
    body.name = entry->get_stored_name();
    body.part_info_list = plan.parts;
    body.size = size;

    std::optional<std::string> content_hash;
    if (plain) {
        if (auto known = known_sha1(*entry)) content_hash = upper(*known);
    }
    std::optional<CreateFileResult> opened;
    if (!content_hash) {
        bool hash_whole = true;
        if (size > kPreHashThreshold) {
            auto first = co_await read_file_range(*entry, 0, kPreHashLength);
            if (!first) co_return fail(std::move(first.error()));
            CreateFileBody pre = body;
            pre.pre_hash = sha1_upper_hex(*first);
            pre.content_hash_name = "sha1";
            auto created = co_await create_cloud_file(pre);
            if (created) {
                // The platform does not know the beginning: send the bytes.
                opened = std::move(*created);
                hash_whole = false;
            } else {
                const auto* info = std::get_if<AliyunDriveErrorInfo>(&created.error().payload());
                const bool matched = created.error().kind() == ErrorKind::AliyunDriveError && info &&
                                     info->message == "Pre hash matched.";
                if (!matched) co_return fail(std::move(created.error()));
            }
        }
        if (hash_whole) {
            auto hashed = co_await prepare_upload_source(entry, HashKind::Sha1, task);
            if (hashed && !hashed->empty()) content_hash = upper(*hashed);
        }
    }
    if (!opened) {
        body.content_hash = content_hash;
        if (content_hash) body.content_hash_name = "sha1";
        if (plain) body.proof_code = co_await compute_proof_code(entry);
        if (body.proof_code) body.proof_version = "v1";
        auto created = co_await create_cloud_file(body);
        if (!created) co_return fail(std::move(created.error()));
        if (created->rapid_upload) {
            entry->set_id(created->drive_id + "_" + created->file_id);
            drop_upload_state(*entry);
            co_return VoidResult{};
        }
        opened = std::move(*created);
    }
    if (!opened->upload_id) {
        co_return fail(CoreError::rapid_upload(RapidUploadFailure::Case::FileNameExists,
                                               fmt::format("file name {} exists", entry->get_stored_name())));
    }
    FileUploadToken token;
    token.upload_id = *opened->upload_id;
    token.file_id = opened->file_id;
    token.part_size = plan.part_size;
    token.part_info_list = opened->part_info_list.value_or(std::vector<FilePartInfo>{});
    auto text = encode_upload_token(token);
    if (!text) co_return fail(std::move(text.error()));
    set_upload_info_string(*entry, *text, true);
    co_return fail(CoreError::rapid_upload(RapidUploadFailure::Case::CantRapidUpload,
                                           fmt::format("can't rapid upload {} for now", entry->get_path())));
}

}  // namespace cloudapi::storages::aliyundrive_open
