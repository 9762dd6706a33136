// The MessagePack readers of saved login records, every kind of record
// (and each older form that a current reader falls back to).
#include <cstddef>
#include <cstdint>
#include <span>

#include "storages/apilocalfile/login_record.hpp"
#include "storages/login_records.hpp"
#include "storages/webdav/login_info.hpp"

// Hands the same bytes to one reader after another and drops each result. No reader's output feeds
// another, so the order of the calls carries no meaning, and a record that one reader refuses
// still reaches the rest. Nothing is compared here, so a fault shows only as a crash, a hang, an
// escaping exception or a sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using cloudapi::storages::RecordBytes;
    using cloudapi::storages::read_115_login_info;
    using cloudapi::storages::read_115open_login_info;
    using cloudapi::storages::read_123_login_info;
    using cloudapi::storages::read_189_login_info;
    using cloudapi::storages::read_189_login_info_old;
    using cloudapi::storages::read_aliyundrive_login_info;
    using cloudapi::storages::read_google_drive_login_info;
    using cloudapi::storages::read_onedrive_login_info;
    using cloudapi::storages::read_refresh_token_login_info;
    using cloudapi::storages::read_token_login_info;
    using cloudapi::storages::read_xunlei_login_info;
    using cloudapi::storages::read_xunlei_open_login_info;
    using cloudapi::storages::apilocalfile::decode_local_login_record;
    using cloudapi::storages::webdav::read_webdav_login_info;
    // The replay test calls the target with a null pointer and size 0, so this construction and
    // each reader below must cope with an empty record.
    const RecordBytes bytes(data, size);
    (void)read_onedrive_login_info(bytes);
    (void)read_refresh_token_login_info(bytes);
    (void)read_google_drive_login_info(bytes);
    (void)read_189_login_info(bytes);
    (void)read_189_login_info_old(bytes);
    (void)read_aliyundrive_login_info(bytes);
    (void)read_123_login_info(bytes);
    (void)read_token_login_info(bytes);
    (void)read_xunlei_login_info(bytes);
    (void)read_xunlei_open_login_info(bytes);
    (void)read_115_login_info(bytes);
    (void)read_115open_login_info(bytes);
    (void)read_webdav_login_info(bytes);
    (void)decode_local_login_record(bytes);
    // A refused record is a normal outcome and also ends here; the replay test expects 0 for every
    // input.
    return 0;
}
