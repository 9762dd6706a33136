// Records the queue and the backups read back from their files: a queued
// task's fixed-width value (the upload store), the backup settings with
// their time schedules, and the backups' running status. The first byte
// picks the reader; what reads must write and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "jobs/backup/records.hpp"
#include "transfers/queue/upload_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace cloudapi;
    using namespace cloudapi::jobs::backup;
    using cloudapi::jobs::backup::format_backup_config;
    using cloudapi::jobs::backup::format_running_status;
    using cloudapi::jobs::backup::parse_backup_config;
    using cloudapi::jobs::backup::parse_running_status;
    using cloudapi::transfers::queue::decode_upload_record;
    using cloudapi::transfers::queue::encode_upload_record;
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            if (auto record = decode_upload_record(bytes)) {
                auto encoded = encode_upload_record(record->first, record->second);
                if (!encoded) break;  // a backup owner's path that is no UTF-8
                auto again = decode_upload_record(*encoded);
                if (!again || *again != *record) std::abort();
            }
            break;
        case 1:
            if (auto backups = parse_backup_config(bytes)) {
                auto text = format_backup_config(*backups);
                if (!text) break;
                auto again = parse_backup_config(*text);
                if (!again || *again != *backups) std::abort();
            }
            break;
        default:
            if (auto statuses = parse_running_status(bytes)) {
                auto text = format_running_status(*statuses);
                if (!text) break;
                auto again = parse_running_status(*text);
                if (!again || *again != *statuses) std::abort();
            }
            break;
    }
    return 0;
}
