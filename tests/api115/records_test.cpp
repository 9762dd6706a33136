// The records both 115 storages read: the two error envelopes, the reply
// judge and the path records of the listing reply.
#include <gtest/gtest.h>

#include "storages/api115_common/path_records.hpp"
#include "storages/api115_common/reply_envelopes.hpp"
#include "kit/redact.hpp"

namespace cloudapi::testing {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::OrderedJson;
using cloudapi::kit::Result;
using cloudapi::kit::fail;
using cloudapi::kit::kReplyExcerptLimit;
using cloudapi::storages::api115_common::Cloud115CommonError;
using cloudapi::storages::api115_common::FileListPathRecord;
using cloudapi::storages::api115_common::RecordReader;
using cloudapi::storages::api115_common::cloud115_error_to_core_error;
using cloudapi::storages::api115_common::judge_115_reply;
using cloudapi::storages::api115_common::parse_cloud115_common_error;
using cloudapi::storages::api115_common::parse_cloud115_common_error2;
using cloudapi::storages::api115_common::parse_json_value;
using cloudapi::storages::api115_common::read_file_list_aps_result;
using cloudapi::storages::api115_common::read_reply_text;
using cloudapi::storages::api115_common::to_common_error;
using cloudapi::storages::api115_common::unreadable_reply_error;

namespace {

using namespace cloudapi::storages::api115_common;

TEST(Cloud115Envelopes, ErrnoIsReadLeniently) {
    struct Case {
        const char* text;
        // The trailing underscore is needed because errno is a macro in the standard library.
        std::optional<std::uint64_t> errno_;  // read
        bool reads = true;
    };
    // Texts are read leniently: "+12" is 12, and a text that is no unsigned 64-bit number counts
    // as 0. Numbers are strict: -5 and 1.5 make the whole envelope unreadable, and so does true. A
    // null or missing errno is read as absent, which is different from 0. The spelling errNo is
    // accepted too. A state that is no boolean, or text after the object, also fails.
    const Case cases[] = {
        {R"({"state":false,"errno":20004})", 20004},
        {R"({"state":false,"errno":"+12"})", 12},
        {R"({"state":false,"errno":"abc"})", 0},
        {R"({"state":false,"errno":"-5"})", 0},
        {R"({"state":false,"errno":""})", 0},
        {R"({"state":false,"errno":"+"})", 0},
        {R"({"state":false,"errno":"99999999999999999999"})", 0},
        {R"({"state":false,"errNo":7})", 7},
        {R"({"state":false,"errno":null})", std::nullopt},
        {R"({"state":false})", std::nullopt},
        {R"({"state":false,"errno":-5})", std::nullopt, false},
        {R"({"state":false,"errno":1.5})", std::nullopt, false},
        {R"({"state":false,"errno":true})", std::nullopt, false},
        {R"({"state":0,"errno":1})", std::nullopt, false},
        {R"({"state":false} x)", std::nullopt, false},
    };
    for (const auto& test : cases) {
        auto envelope = parse_cloud115_common_error(test.text);
        if (!test.reads) {
            ASSERT_FALSE(envelope) << test.text;
            // These bodies are short, so the error carries them whole. The next test covers the
            // long ones.
            EXPECT_EQ(envelope.error(), CoreError(ErrorKind::InvalidJsonString, test.text));
            continue;
        }
        ASSERT_TRUE(envelope) << test.text;
        EXPECT_EQ(envelope->errno_, test.errno_) << test.text;
    }
}

// A reply may be megabytes long; what of it reaches an error text is the
// start of the body, redacted and cut.
TEST(Cloud115Envelopes, ALongUnreadableReplyIsQuotedOnlyInPart) {
    const std::string filler(100 * 1024, 'a');
    const std::string secret = "tok-planted-near-the-end";
    // The closing brace is left out, so this text fails to parse. The next one is complete JSON
    // and fails later, because its state is the number 0.
    const std::string unparsable = R"({"state":false,"error":")" + filler + R"(","access_token":")" + secret + "\"";
    const std::string unreadable = R"({"state":0,"error":")" + filler + R"(","access_token":")" + secret + "\"}";
    struct Case {
        const char* name;
        std::string text;
    };
    // Each entry takes a different way to an unreadable-reply error, since each of them has to
    // shorten the body itself.
    const Case cases[] = {
        {"envelope of a text that does not parse", parse_cloud115_common_error(unparsable).error().display()},
        {"envelope of a record that does not read", parse_cloud115_common_error(unreadable).error().display()},
        {"second envelope", parse_cloud115_common_error2(unreadable).error().display()},
        {"any JSON value", parse_json_value(unparsable).error().display()},
        {"neither envelope", *unreadable_reply_error(unparsable).error},
    };
    // The display form of an error with an empty message is the fixed text put before the quoted
    // body. Measuring it here keeps the limit below independent of its wording.
    const std::string frame = CoreError(ErrorKind::InvalidJsonString, "").display();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The body may take up the excerpt limit, and 64 more characters are allowed for whatever
        // marks the cut. The whole body would be over 102400 characters.
        EXPECT_LE(test.text.size(), frame.size() + kReplyExcerptLimit + 64);
        EXPECT_TRUE(test.text.starts_with(frame + R"({"state":)")) << test.text.substr(0, 100);
        // The token comes after the filler, far beyond the limit, so it must vanish with the cut.
        EXPECT_EQ(test.text.find(secret), std::string::npos);
    }
}

TEST(Cloud115Envelopes, TheJudgeTriesTheRecordThenBothEnvelopes) {
    // Stands in for a real record reader. It accepts a body solely by its "ok" field, so the
    // bodies in the table are left to the envelopes.
    const auto read_state_only = [](const OrderedJson& value) -> Result<bool> {
        auto record = RecordReader::open(value, {"ok"}, "Ok");
        if (!record) return fail(std::move(record.error()));
        return record->required<bool>("ok");
    };
    struct Case {
        const char* text;
        CoreError error;
    };
    // The text is taken from error first, then msg, then the errno written out, and is empty if
    // there is none of these. That is why the first case gives "e" and not "m", and the third
    // gives "20004" as both code and text. A missing errno becomes code "0". Even a true state
    // ends in an error once the record can't be read.
    const Case cases[] = {
        {R"({"state":false,"error":"e","msg":"m","errno":3})", CoreError::cloud_api("115", "", "3", "e")},
        {R"({"state":true,"msg":"m"})", CoreError::cloud_api("115", "", "0", "m")},
        {R"({"state":false,"errno":20004})", CoreError::cloud_api("115", "", "20004", "20004")},
        {R"({"state":false})", CoreError::cloud_api("115", "", "0", "")},
        {R"({"state":0,"errno":1,"code":2,"message":"m"})", CoreError::cloud_api("115", "", "1", "m")},
        {"<html>", CoreError::cloud_api("115", "", "0", "invalid json string <html>")},
    };
    for (const auto& test : cases) {
        auto judged = judge_115_reply(test.text, read_state_only);
        // Index 0 of the result holds the record and index 1 the error. The assertion has to stop
        // the test here, because std::get throws on the wrong index.
        ASSERT_EQ(judged.index(), 1u) << test.text;
        EXPECT_EQ(cloud115_error_to_core_error(std::get<1>(judged)), test.error) << test.text;
    }
    // The record is tried first, so a body that reads as one wins even though it also holds a
    // false state and an errno.
    auto record = judge_115_reply(R"({"ok":true,"state":false,"errno":5})", read_state_only);
    ASSERT_EQ(record.index(), 0u);
    EXPECT_TRUE(std::get<0>(record));
    // The envelope can also come as an array read by position. The nonzero state 3 turns into
    // true, the null stays absent, and the last value, 5, does not appear in the common form.
    EXPECT_EQ(to_common_error(*parse_cloud115_common_error2(R"([3,null,"x",4,5])")),
              (Cloud115CommonError{true, std::nullopt, std::string("x"), 4}));
}

TEST(Cloud115Envelopes, PathRecordsTakeNumbersOrDecimalTexts) {
    // A path record may be an object or an array in the order name, cid, pid. Ids may be numbers
    // or decimal texts, with a leading "+" allowed, so "+12" equals 12. The false state is read as
    // a plain value and does not make the reply fail.
    auto aps = read_reply_text(R"({"count":2,"state":false,"error":"","path":[{"name":"r","cid":0,"pid":"0"},
                                   ["A","12",0],{"name":"B","cid":12,"pid":"+12"}]})",
                               read_file_list_aps_result);
    ASSERT_TRUE(aps) << aps.error().display();
    EXPECT_FALSE(aps->state);
    ASSERT_EQ(aps->path.size(), 3u);
    EXPECT_EQ(aps->path[1], (FileListPathRecord{"A", 12, 0}));
    EXPECT_EQ(aps->path[2], (FileListPathRecord{"B", 12, 12}));
    // Refused are a negative id, a reply without its error field, and an array record with two of
    // its three values. One bad record makes the whole reply unreadable.
    for (const char* bad : {R"({"count":1,"state":true,"error":"","path":[{"name":"a","cid":-1,"pid":0}]})",
                            R"({"count":1,"state":true,"path":[]})",
                            R"({"count":1,"state":true,"error":"","path":[["a",1]]})"}) {
        EXPECT_FALSE(read_reply_text(bad, read_file_list_aps_result)) << bad;
    }
}

}  // namespace
}  // namespace cloudapi::testing
