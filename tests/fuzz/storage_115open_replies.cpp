// The 115 open storage's reply readers, fed a reply body as the storage
// gets it: the request policy's judgement of a reply (enveloped or whole),
// the token relay's reply, the reply envelope around each record (sign-in, tokens, user,
// file lists, folders, offline tasks and quota, uploads), the error bodies,
// the rapid-upload "sign_check" range, the saved upload state, and the
// escaped names and folder sizes that records carry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "storages/api115_open/entry_rules.hpp"
#include "storages/api115_open/offline_records.hpp"
#include "storages/api115_open/open_records.hpp"
#include "storages/api115_open/reply_envelope.hpp"
#include "storages/api115_open/request_policy.hpp"
#include "storages/api115_common/record_reader.hpp"
#include "storages/api115_open/upload.hpp"
#include "storages/api115_open/upload_records.hpp"

namespace {

using cloudapi::storages::api115_open::deserialize_common_response;

using namespace cloudapi::storages::api115_open;
using cloudapi::storages::api115_open::ReplyReader;
using cloudapi::storages::api115_open::any_value;
using cloudapi::storages::api115_open::decode_backslash_escapes;
using cloudapi::storages::api115_open::folder_size_bytes;
using cloudapi::storages::api115_open::judge_reply;
using cloudapi::storages::api115_open::parse_115open_error;
using cloudapi::storages::api115_open::parse_fast_token;
using cloudapi::storages::api115_open::parse_sign_check;
using cloudapi::storages::api115_open::read_auth_device_code_result;
using cloudapi::storages::api115_open::read_create_folder_result;
using cloudapi::storages::api115_open::read_device_code_to_token_data;
using cloudapi::storages::api115_open::read_file_list;
using cloudapi::storages::api115_open::read_folder_detail_properties;
using cloudapi::storages::api115_open::read_get_access_token_result;
using cloudapi::storages::api115_open::read_offline_add_results;
using cloudapi::storages::api115_open::read_offline_quota_info;
using cloudapi::storages::api115_open::read_offline_task_list;
using cloudapi::storages::api115_open::read_oss_upload_result;
using cloudapi::storages::api115_open::read_qr_code_status;
using cloudapi::storages::api115_open::read_rapid_upload_result;
using cloudapi::storages::api115_open::read_resume_upload_info;
using cloudapi::storages::api115_open::read_upload_token;
using cloudapi::storages::api115_open::read_user_info;

// Works out the record type from the reader itself, so a call names only the reader. The reader is
// never run for this: std::declval stands in for a JSON value inside decltype, and only the return
// type is looked at. A reader returning std::optional<int>, for example, would make T int. A
// reader must therefore return, by value, a type that has a value_type member, or the call does
// not compile.
template <class Reader>
void read_enveloped(std::string_view text, Reader reader) {
    using T = typename decltype(reader(std::declval<const cloudapi::kit::OrderedJson&>()))::value_type;
    (void)deserialize_common_response<T>(text, reader);
}

}  // namespace

// Sends one text through three layers: the judgement of a whole reply, the envelope around each
// kind of record, and the small text parsers that need no envelope. Every call starts again from
// the full input, so a failure in one does not shorten the path of the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // An owned copy for the calls that are given a std::string; the others get the view, which
    // lies directly on the input buffer and has no terminating zero to rely on.
    const std::string body(text);
    // Fits read_file_list to the ReplyReader shape, which reports success or failure but carries
    // no value. The list itself is dropped.
    const ReplyReader takes_files = [](const cloudapi::kit::OrderedJson& value) -> cloudapi::kit::VoidResult {
        auto list = read_file_list(value);
        // The error is moved out of the local result, which is why that result is not const.
        if (!list) return cloudapi::kit::fail(std::move(list.error()));
        return {};
    };
    (void)judge_reply(body, true, takes_files);
    (void)judge_reply(body, false, takes_files);
    (void)cloudapi::storages::api115_common::read_reply_text(body, read_get_access_token_result);
    read_enveloped(text, any_value);
    read_enveloped(text, read_device_code_to_token_data);
    // The same reader has just been given the body without an envelope, so both shapes of the
    // token reply are covered.
    read_enveloped(text, read_get_access_token_result);
    read_enveloped(text, read_user_info);
    // Here the list reader runs straight under the envelope, without the judge that takes_files is
    // passed to.
    read_enveloped(text, read_file_list);
    read_enveloped(text, read_create_folder_result);
    read_enveloped(text, read_folder_detail_properties);
    read_enveloped(text, read_auth_device_code_result);
    read_enveloped(text, read_qr_code_status);
    read_enveloped(text, read_offline_task_list);
    read_enveloped(text, read_offline_quota_info);
    read_enveloped(text, read_offline_add_results);
    read_enveloped(text, read_rapid_upload_result);
    read_enveloped(text, read_resume_upload_info);
    read_enveloped(text, read_upload_token);
    read_enveloped(text, read_oss_upload_result);
    (void)parse_115open_error(text);
    (void)parse_sign_check(std::string(text));
    (void)parse_fast_token(text);
    (void)decode_backslash_escapes(text);
    (void)folder_size_bytes(text);
    return 0;
}
