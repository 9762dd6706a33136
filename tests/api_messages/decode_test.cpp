// Strict request decoding: malformed bytes give the exact status text with
// the chain of fields innermost first; what the encoding allows decodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include "api_messages/wire_bytes.hpp"
#include "grpc_server/decode.hpp"
#include "tavrin.pb.h"

namespace cloudapi::grpc_server {
namespace {

using namespace cloudapi::testing;
using google::protobuf::Descriptor;

// Each expected text starts with this. After it come the chain of "Type.field: " entries, if the
// fault belongs to a field, and then the description. The opening is part of text() only: the
// typed test below compares the error's description without it.
const std::string kOpening = "failed to decode Protobuf message: ";
const std::string kNotUtf8 = "invalid string value: data is not UTF-8 encoded";
// 0xC3 announces a two-byte sequence, whose second byte must lie in 0x80 to 0xBF. 0x28 does not,
// so a UTF-8 check must refuse the pair even though its length is right.
const std::string kBadUtf8 = "\xC3\x28";

// One row of the table: the bytes are checked against the descriptor and must fail with exactly
// this text. The descriptor is a plain pointer that the row does not own; generated descriptors
// live as long as the program, so rows can be copied freely.
struct Malformed {
    const char* what;
    const Descriptor* descriptor;
    std::string bytes;
    std::string text;
};

// Groups nested `depth` deep under unknown field 99, each closed properly.
std::string nested_groups(int depth) {
    // All the keys carry the same number, so the end keys need no special order to match their
    // starts. A depth of 2 gives start, start, end, end, and a depth of 0 gives an empty string.
    std::string bytes;
    for (int i = 0; i < depth; ++i) {
        bytes += key(99, kStartGroup);
    }
    for (int i = 0; i < depth; ++i) {
        bytes += key(99, kEndGroup);
    }
    return bytes;
}

// The rows cover faults in keys, in values of known fields, in nested messages, in unknown fields
// and groups, and in map and oneof members. A fault in a key or an unknown field adds no entry of
// its own to the chain, so only the enclosing fields are named. A oneof member is reported under
// the name of the oneof (FileBackupRule.rule), and a map value under the map field itself.
std::vector<Malformed> malformed_cases() {
    // All eight payload bytes are present, so the only thing wrong is the wire type. With fewer
    // bytes the row could no longer tell a wire type error from a buffer underflow.
    const std::string days_fixed64 = key(1, kFixed64) + std::string(8, '\0');
    // Field 5 of TimeSchedule holds the DaysOfWeek message. The row that uses this wraps it once
    // more as field 10 of Backup, which gives the three entries of its chain.
    const std::string schedule = field_bytes(5, days_fixed64);
    // Timestamp.seconds is a varint, so a length-delimited field 1 is wrong whatever its content.
    const std::string timestamp_as_bytes = field_bytes(1, "x");
    const std::string destination = field_bytes(3, timestamp_as_bytes);
    // Literals with a zero byte pass their length, as a plain C string would stop there. "\x05"
    // "a" is split because a hex escape would take the "a" as another digit. Lengths are bounded
    // by the enclosing message, not by the frame: in "nested field running past its message" the
    // outer length 2 covers just the inner key and the inner length 3, so nothing is left for the
    // string. The "abc" that follows does not count, and the result is a buffer underflow in
    // MountOption.mount_point.
    return {
        {"field number 0", tavrin::FileRequest::descriptor(), std::string("\x00\x00", 2),
         kOpening + "invalid tag value: 0"},
        {"field number 0 after a good field", tavrin::FileRequest::descriptor(),
         field_bytes(1, "/a") + key(0, kLengthDelimited), kOpening + "invalid tag value: 0"},
        {"key above 32 bits", tavrin::FileRequest::descriptor(), varint(1ULL << 32),
         kOpening + "invalid key value: 4294967296"},
        {"wire type 6", tavrin::FileRequest::descriptor(), key(1, 6),
         kOpening + "invalid wire type value: 6"},
        {"wire type 7", tavrin::FileRequest::descriptor(), key(3, 7),
         kOpening + "invalid wire type value: 7"},
        {"truncated key", tavrin::FileRequest::descriptor(), "\x80",
         kOpening + "invalid varint"},
        {"key of eleven bytes", tavrin::FileRequest::descriptor(),
         std::string(10, '\xFF') + "\x01", kOpening + "invalid varint"},
        {"bad UTF-8 in a path", tavrin::FileRequest::descriptor(), field_bytes(1, kBadUtf8),
         kOpening + "FileRequest.path: " + kNotUtf8},
        {"lone surrogate in a path", tavrin::FileRequest::descriptor(),
         field_bytes(1, "\xED\xA0\x80"), kOpening + "FileRequest.path: " + kNotUtf8},
        {"overlong form in a path", tavrin::FileRequest::descriptor(), field_bytes(1, "\xC0\xAF"),
         kOpening + "FileRequest.path: " + kNotUtf8},
        {"string sent as a varint", tavrin::FileRequest::descriptor(), field_varint(1, 1),
         kOpening + "FileRequest.path: invalid wire type: Varint (expected LengthDelimited)"},
        {"string sent as an end-group key", tavrin::FileRequest::descriptor(), key(1, kEndGroup),
         kOpening + "FileRequest.path: invalid wire type: EndGroup (expected LengthDelimited)"},
        {"bool sent as fixed32", tavrin::ListSubFileRequest::descriptor(),
         key(2, kFixed32) + std::string(4, '\0'),
         kOpening + "ListSubFileRequest.force_refresh: invalid wire type: ThirtyTwoBit (expected Varint)"},
        {"truncated varint value", tavrin::ListSubFileRequest::descriptor(),
         key(2, kVarint) + "\x80",
         kOpening + "ListSubFileRequest.force_refresh: invalid varint"},
        {"varint value of eleven bytes", tavrin::CloseFileRequest::descriptor(),
         key(1, kVarint) + std::string(10, '\xFF') + "\x01",
         kOpening + "CloseFileRequest.file_handle: invalid varint"},
        {"length past the end", tavrin::FileRequest::descriptor(), key(1, kLengthDelimited) + "\x05" "a",
         kOpening + "FileRequest.path: buffer underflow"},
        {"truncated length", tavrin::FileRequest::descriptor(), key(1, kLengthDelimited) + "\x80",
         kOpening + "FileRequest.path: invalid varint"},
        {"double cut short", tavrin::CloudApiConfig::descriptor(), key(6, kFixed64) + "abc",
         kOpening + "CloudApiConfig.max_queries_per_second: buffer underflow"},
        {"optional string sent as a varint", tavrin::SystemSettings::descriptor(),
         field_varint(13, 5),
         kOpening + "SystemSettings.device_name: invalid wire type: Varint (expected LengthDelimited)"},
        {"bad UTF-8 in a nested name", tavrin::UpdateMountPointRequest::descriptor(),
         field_bytes(1, "X:") + field_bytes(2, field_bytes(9, kBadUtf8)),
         kOpening + "MountOption.name: UpdateMountPointRequest.new_mount_option: " + kNotUtf8},
        {"bad UTF-8 in a repeated nested message", tavrin::RenameFilesRequest::descriptor(),
         field_bytes(1, field_bytes(1, "/a") + field_bytes(2, "b")) +
             field_bytes(1, field_bytes(1, "/c") + field_bytes(2, kBadUtf8)),
         kOpening + "RenameFileRequest.new_name: RenameFilesRequest.rename_files: " + kNotUtf8},
        {"nested message past the end", tavrin::UpdateMountPointRequest::descriptor(),
         key(2, kLengthDelimited) + "\x05" + key(1, kLengthDelimited),
         kOpening + "UpdateMountPointRequest.new_mount_option: buffer underflow"},
        {"nested field running past its message", tavrin::UpdateMountPointRequest::descriptor(),
         key(2, kLengthDelimited) + "\x02" + key(1, kLengthDelimited) + "\x03" "abc",
         kOpening + "MountOption.mount_point: UpdateMountPointRequest.new_mount_option: buffer underflow"},
        {"nested message sent as a varint", tavrin::SetCloudApiConfigRequest::descriptor(),
         field_varint(3, 1),
         kOpening + "SetCloudApiConfigRequest.config: invalid wire type: Varint (expected LengthDelimited)"},
        {"truncated varint in a nested message", tavrin::SetCloudApiConfigRequest::descriptor(),
         field_bytes(3, key(1, kVarint) + "\xFF"),
         kOpening + "CloudApiConfig.max_download_threads: SetCloudApiConfigRequest.config: invalid varint"},
        {"bad UTF-8 two levels down", tavrin::SetCloudApiConfigRequest::descriptor(),
         field_bytes(3, field_bytes(9, field_bytes(5, kBadUtf8))),
         kOpening + "ProxyInfo.password: CloudApiConfig.data_proxy: SetCloudApiConfigRequest.config: " +
             kNotUtf8},
        {"wrong wire type three levels down", tavrin::Backup::descriptor(),
         field_bytes(1, "/src") + field_bytes(10, schedule),
         kOpening + "DaysOfWeek.days_of_week: TimeSchedule.days_of_week: Backup.time_schedules: "
                    "invalid wire type: SixtyFourBit (expected Varint)"},
        {"wrong wire type inside a timestamp", tavrin::BackupModifyRequest::descriptor(),
         field_bytes(2, destination),
         kOpening + "Timestamp.seconds: BackupDestination.last_finish_time: "
                    "BackupModifyRequest.destinations: invalid wire type: LengthDelimited (expected Varint)"},
        {"oneof member with bad UTF-8", tavrin::Backup::descriptor(),
         field_bytes(3, field_bytes(1, "jpg") + field_bytes(3, kBadUtf8)),
         kOpening + "FileBackupRule.rule: Backup.file_backup_rules: " + kNotUtf8},
        {"oneof member with the wrong wire type", tavrin::FileBackupRule::descriptor(),
         field_bytes(4, "1"),
         kOpening + "FileBackupRule.rule: invalid wire type: LengthDelimited (expected Varint)"},
        {"packed run with a truncated varint", tavrin::DaysOfWeek::descriptor(),
         field_bytes(1, "\x01\x80"), kOpening + "DaysOfWeek.days_of_week: invalid varint"},
        {"packed run past the end", tavrin::DaysOfWeek::descriptor(),
         key(1, kLengthDelimited) + "\x04\x01", kOpening + "DaysOfWeek.days_of_week: buffer underflow"},
        {"unknown field cut short", tavrin::FileRequest::descriptor(),
         key(99, kLengthDelimited) + "\x05" "a", kOpening + "buffer underflow"},
        {"unknown fixed64 cut short", tavrin::FileRequest::descriptor(),
         key(99, kFixed64) + "abc", kOpening + "buffer underflow"},
        {"unknown field cut short inside a nested message", tavrin::UpdateMountPointRequest::descriptor(),
         field_bytes(2, key(99, kFixed32) + "ab"),
         kOpening + "UpdateMountPointRequest.new_mount_option: buffer underflow"},
        {"stray end-group key", tavrin::FileRequest::descriptor(), key(99, kEndGroup),
         kOpening + "unexpected end group tag"},
        {"group closed by another number", tavrin::FileRequest::descriptor(),
         key(99, kStartGroup) + key(98, kEndGroup), kOpening + "unexpected end group tag"},
        {"group never closed", tavrin::FileRequest::descriptor(), key(99, kStartGroup),
         kOpening + "invalid varint"},
        {"groups nested 101 deep", tavrin::FileRequest::descriptor(), nested_groups(101),
         kOpening + "recursion limit reached"},
        {"bad UTF-8 in a string value", google::protobuf::StringValue::descriptor(),
         field_bytes(1, kBadUtf8), kOpening + "StringValue.value: " + kNotUtf8},
        {"bad key in an empty request", google::protobuf::Empty::descriptor(), key(5, 7),
         kOpening + "invalid wire type value: 7"},
        {"bad UTF-8 in a map value", tavrin::MetaDataResult::descriptor(),
         field_bytes(1, field_bytes(1, "Make") + field_bytes(2, kBadUtf8)),
         kOpening + "MetaDataResult.metadata: " + kNotUtf8},
    };
}

// Goes through check_wire_format, which needs only a descriptor, so one loop can cover many
// message types without a template call for each.
TEST(DecodeMalformed, GivesTheStatusText) {
    for (const auto& c : malformed_cases()) {
        // Adds the row's name to any failure below, since the line number alone would be the same
        // for all rows.
        SCOPED_TRACE(c.what);
        const auto result = check_wire_format(c.bytes, *c.descriptor);
        // error() may only be read when there is no value, so this has to stop the test. A row
        // that is wrongly accepted therefore also hides the rows after it, while a wrong text
        // below lets the loop go on.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text(), c.text);
    }
}

// Checks the parts of the error rather than the joined text, and does so through decode, the entry
// point that yields a typed message.
TEST(DecodeMalformed, TypedDecodeFailsWithTheSameError) {
    // The good mount point in field 1 comes first, so the failure must discard a message that
    // already had valid content.
    const auto bytes = field_bytes(1, "X:") + field_bytes(2, field_bytes(9, kBadUtf8));
    const auto decoded = decode<tavrin::UpdateMountPointRequest>(bytes);
    ASSERT_FALSE(decoded.has_value());
    // Pairs of message name and field name, innermost first: the field with the bad bytes, then
    // the field that holds its message. A reversed chain would fail here.
    const std::vector<std::pair<std::string, std::string>> chain = {
        {"MountOption", "name"}, {"UpdateMountPointRequest", "new_mount_option"}};
    EXPECT_EQ(decoded.error().chain, chain);
    EXPECT_EQ(decoded.error().description, kNotUtf8);
}

// Zero bytes are a valid encoding of a message with nothing set, so an empty frame is not an
// error. Plain fields read as their defaults, and the optional one reports that it is absent.
TEST(DecodeAccepted, EmptyFrameGivesDefaults) {
    const auto decoded = decode<tavrin::ListSubFileRequest>("");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->path(), "");
    EXPECT_FALSE(decoded->force_refresh());
    EXPECT_FALSE(decoded->has_check_expires());
}

TEST(DecodeAccepted, UnknownFieldsOfEveryWireTypeAreSkipped) {
    // Field 96 holds bytes that are not UTF-8, which is fine because an unknown field has no
    // string type to check. The group reuses numbers 1 and 2: if its content were read as fields
    // of FileRequest, the varint in field 1 would fail as a wrong wire type for path.
    const std::string unknown = field_varint(99, 7) + key(98, kFixed64) + std::string(8, 'x') +
                                key(97, kFixed32) + "abcd" + field_bytes(96, "\xFF\xFE") +
                                key(95, kStartGroup) + field_varint(1, 3) + field_bytes(2, "\xFF") +
                                key(95, kEndGroup);
    // Unknown fields stand on both sides of the path, so skipping must stop at exactly the right
    // byte each time for the path to be found.
    const auto decoded = decode<tavrin::FileRequest>(unknown + field_bytes(1, "/a/b") + unknown);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->path(), "/a/b");

    // Empty declares no fields, so the whole input takes the skipping path.
    const auto empty = decode<google::protobuf::Empty>(unknown);
    EXPECT_TRUE(empty.has_value());
}

TEST(DecodeAccepted, GroupsNestedToTheLimit) {
    // 100 levels are accepted, while the table above has 101 levels refused. The path after the
    // groups shows that decoding carries on at the right place once the last group is closed.
    const auto decoded = decode<tavrin::FileRequest>(nested_groups(100) + field_bytes(1, "/x"));
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
    EXPECT_EQ(decoded->path(), "/x");

    // A nested message takes one level of the limit.
    const auto inner = decode<tavrin::UpdateMountPointRequest>(field_bytes(2, nested_groups(99)));
    // One level for the message and 99 for the groups make 100, which is still allowed.
    ASSERT_TRUE(inner.has_value()) << inner.error().text();
    // The nested message holds nothing but unknown groups, yet it counts as present because its
    // field was on the wire.
    EXPECT_TRUE(inner->has_new_mount_option());
    // The same 100 groups that pass at the top level make 101 levels here.
    const auto too_deep = decode<tavrin::UpdateMountPointRequest>(field_bytes(2, nested_groups(100)));
    ASSERT_FALSE(too_deep.has_value());
    // The groups add nothing to the chain, so only the known field around them is named.
    EXPECT_EQ(too_deep.error().text(),
              kOpening + "UpdateMountPointRequest.new_mount_option: recursion limit reached");
}

TEST(DecodeAccepted, RepeatedStringsKeepTheirOrder) {
    // Strings cannot be packed, so each element comes with its own key.
    const auto decoded = decode<tavrin::MultiFileRequest>(field_bytes(1, "/a") + field_bytes(1, "/b") +
                                                          field_bytes(1, "/c"));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::vector<std::string>(decoded->path().begin(), decoded->path().end()),
              (std::vector<std::string>{"/a", "/b", "/c"}));
}

TEST(DecodeAccepted, PackedAndUnpackedDaysAgree) {
    // Packed, the bytes are 0A 02 00 06: one key, a length and two varints. Unpacked they are 08
    // 00 08 06, with a key for each value. A parser has to accept both forms, whichever one the
    // schema declares.
    const auto packed = decode<tavrin::DaysOfWeek>(field_bytes(1, varint(0) + varint(6)));
    const auto unpacked = decode<tavrin::DaysOfWeek>(field_varint(1, 0) + field_varint(1, 6));
    // One field may even switch form midway; the values are then joined in wire order.
    const auto mixed = decode<tavrin::DaysOfWeek>(field_varint(1, 0) + field_bytes(1, varint(6)));
    // Loops over pointers so that the results are not copied. In the body, the first dereference
    // reaches the result and the arrow reaches its message.
    for (const auto* decoded : {&packed, &unpacked, &mixed}) {
        ASSERT_TRUE(decoded->has_value());
        EXPECT_EQ(std::vector<std::uint32_t>((*decoded)->days_of_week().begin(),
                                             (*decoded)->days_of_week().end()),
                  (std::vector<std::uint32_t>{0, 6}));
    }
}

TEST(DecodeAccepted, RepeatedNestedMessageMerges) {
    // Only source_dir is set in both parts. It shows which part wins, while the other fields show
    // that the second part does not wipe out the first.
    const std::string first = field_bytes(1, "X:") + field_bytes(2, "/one") + field_varint(4, 1) +
                              field_bytes(9, "first");
    const std::string second = field_bytes(2, "/two") + field_varint(6, 1000);
    const auto decoded = decode<tavrin::UpdateMountPointRequest>(
        field_bytes(1, "X:") + field_bytes(2, first) + field_bytes(2, second));
    ASSERT_TRUE(decoded.has_value());
    const auto& option = decoded->new_mount_option();
    EXPECT_EQ(option.mount_point(), "X:");
    // The later scalar replaces "/one". The mount point, the read-only flag and the name still
    // come from the first part, and uid from the second.
    EXPECT_EQ(option.source_dir(), "/two");
    EXPECT_TRUE(option.read_only());
    EXPECT_EQ(option.uid(), 1000U);
    EXPECT_EQ(option.name(), "first");
}

TEST(DecodeAccepted, LastOneofMemberWins) {
    // Fields 1 and 3 belong to the same oneof, so reading field 3 drops the list set by field 1.
    // The order on the wire decides, not the field numbers.
    const auto decoded = decode<tavrin::FileBackupRule>(field_bytes(1, "jpg,png") + field_bytes(3, "^a"));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->rule_case(), tavrin::FileBackupRule::kFileNameRegex);
    EXPECT_EQ(decoded->file_name_regex(), "^a");
}

TEST(DecodeAccepted, PresenceOfOptionalFieldsIsKept) {
    const auto absent = decode<tavrin::MoveFileRequest>(field_bytes(1, "/a") + field_bytes(2, "/b"));
    // A zero written on the wire counts as present, unlike a field that was left out. Overwrite is
    // number 0, so without presence the two requests would look the same.
    const auto zero = decode<tavrin::MoveFileRequest>(field_bytes(1, "/a") + field_varint(3, 0));
    // Enums are open here: a number outside the list is not a decoding error and reaches the
    // caller unchanged, so code that switches on the policy must expect it.
    const auto unlisted = decode<tavrin::MoveFileRequest>(field_varint(3, 7));
    ASSERT_TRUE(absent && zero && unlisted);
    EXPECT_FALSE(absent->has_conflict_policy());
    EXPECT_TRUE(zero->has_conflict_policy());
    EXPECT_EQ(zero->conflict_policy(), tavrin::MoveFileRequest::Overwrite);
    EXPECT_EQ(static_cast<int>(unlisted->conflict_policy()), 7);
}

TEST(DecodeAccepted, ScalarsFollowTheEncodingRules) {
    // uint32 keeps the low 32 bits; a bool is any non-zero varint; the last
    // value of a scalar wins; bytes need not be UTF-8.
    const auto option = decode<tavrin::MountOption>(field_varint(6, (1ULL << 32) + 5) +
                                                    field_varint(4, 2) + field_varint(7, 1) +
                                                    field_varint(7, 9));
    ASSERT_TRUE(option.has_value());
    // 4294967301 is 2^32 + 5, so 5 is left once the high bits are dropped. An oversized value is
    // cut, not refused.
    EXPECT_EQ(option->uid(), 5U);
    EXPECT_TRUE(option->read_only());
    EXPECT_EQ(option->gid(), 9U);

    // The explicit length 3 keeps the zero byte in the middle; without it the string would end
    // after the first byte. The same bytes in a string field would be refused.
    const auto write = decode<tavrin::WriteFileRequest>(field_varint(1, 3) + field_bytes(4, std::string("\xFF\x00\xC3", 3)));
    ASSERT_TRUE(write.has_value());
    EXPECT_EQ(write->buffer(), std::string("\xFF\x00\xC3", 3));
}

TEST(DecodeAccepted, UnusedBackupFieldTwelveIsSkipped) {
    // Field 12 is skipped as unknown, and field 13 behind it is still read: its value 2 is
    // DeleteSourceAndRemoveEmptyFolder.
    const auto decoded = decode<tavrin::Backup>(field_bytes(1, "/src") + field_varint(12, 1) +
                                                field_varint(13, 2));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->source_path(), "/src");
    EXPECT_EQ(decoded->file_completion_rule(), tavrin::Backup::DeleteSourceAndRemoveEmptyFolder);
}

TEST(DecodeAccepted, ValidMultibyteTextPasses) {
    // Mixes ASCII with three-byte sequences and one of four bytes (lead byte 0xF0), so the UTF-8
    // check is shown to accept the longer forms. The name must come back byte for byte.
    const std::string name = "\xE6\x96\x87\xE4\xBB\xB6 \xE2\x89\xA0 \xF0\x9F\x93\x81.txt";
    const auto decoded = decode<tavrin::RenameFileRequest>(field_bytes(1, "/a") + field_bytes(2, name));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->new_name(), name);
}

}  // namespace
}  // namespace cloudapi::grpc_server
