// The object store's part listing read on its own: a page that does not
// read is quoted in the error only as a bounded, redacted excerpt, as every
// other reply body is.
#include <gtest/gtest.h>

#include <string>

#include "storages/alioss/multipart.hpp"
#include "http_client/redact.hpp"

namespace cloudapi::testing {

using cloudapi::kit::ErrorKind;

namespace {

using storages::alioss::read_list_parts_reply;

// Feeds hand-written part listings in XML straight to read_list_parts_reply, with no client or
// server in between. The first test gives pages that lack a needed element and checks the kind of
// error and how much of the page the error repeats. The second gives a complete page and checks
// the parts, the truncation flag and the marker. The tests share no state, so their order does not
// matter.
TEST(OssPartListing, UnreadablePagesAreQuotedAsBoundedRedactedExcerpts) {
    // Eight times the excerpt limit, so that both pages are far longer than the part an error may
    // quote.
    const std::string filler(8 * http_client::kReplyExcerptLimit, 'x');
    struct Case {
        const char* what;
        std::string reply;
    };
    const Case cases[] = {
        {"no MaxParts",
         "<ListPartsResult><Bucket>b</Bucket><Key>k</Key><UploadId>u</UploadId><SecurityToken>sts-secret"
         "</SecurityToken><NextPartNumberMarker>0</NextPartNumberMarker><IsTruncated>false</IsTruncated><Pad>" +
             filler + "</Pad></ListPartsResult>"},
        {"a part without its number",
         "<ListPartsResult><SecurityToken>sts-secret</SecurityToken><Bucket>b</Bucket><Key>k</Key><UploadId>u"
         "</UploadId><NextPartNumberMarker>1</NextPartNumberMarker><MaxParts>1000</MaxParts><IsTruncated>false"
         "</IsTruncated><Part><ETag>\"e\"</ETag></Part><Pad>" +
             filler + "</Pad></ListPartsResult>"},
    };
    for (const auto& [what, reply] : cases) {
        SCOPED_TRACE(what);
        auto page = read_list_parts_reply(reply);
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error().kind(), ErrorKind::InvalidXmlString);
        const std::string text = page.error().payload_text();
        // The 64 characters of slack allow for anything the error text adds beyond the excerpt.
        EXPECT_LE(text.size(), http_client::kReplyExcerptLimit + 64);
        // The token stands ahead of the filler in both pages, so it has to be masked; cutting off
        // the tail is not what should hide it.
        EXPECT_EQ(text.find("sts-secret"), std::string::npos);
    }
}

TEST(OssPartListing, ReadsThePartsAndWhereTheNextPageStarts) {
    auto page = read_list_parts_reply(
        "<ListPartsResult><Bucket>b</Bucket><Key>k</Key><UploadId>u</UploadId><NextPartNumberMarker>2"
        "</NextPartNumberMarker><MaxParts>1000</MaxParts><IsTruncated>true</IsTruncated><Part><PartNumber>1"
        "</PartNumber><ETag>\"a\"</ETag></Part><Part><PartNumber>2</PartNumber><ETag>\"b\"</ETag></Part>"
        "</ListPartsResult>");
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->truncated);
    EXPECT_EQ(page->next_marker, 2);
    // The ETags keep the double quotes they have in the XML.
    EXPECT_EQ(page->parts, (std::vector<storages::alioss::OssPart>{{1, "\"a\""}, {2, "\"b\""}}));
}

}  // namespace
}  // namespace cloudapi::testing
