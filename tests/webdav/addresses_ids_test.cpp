// Account addresses, entry ids and names of the WebDAV storage: what the
// typed server address becomes, how ids are built from names and hrefs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "storages/webdav/account_address.hpp"
#include "storages/webdav/ids.hpp"
#include "storages/webdav/multistatus.hpp"

namespace cloudapi {

using cloudapi::kit::ErrorKind;
using cloudapi::storages::webdav::basic_auth_header;
using cloudapi::storages::webdav::child_id;
using cloudapi::storages::webdav::id_from_href;
using cloudapi::storages::webdav::name_of_id;
using cloudapi::storages::webdav::parent_id;
using cloudapi::storages::webdav::parse_http_date;
using cloudapi::storages::webdav::parse_webdav_address;
using cloudapi::storages::webdav::same_id;
using cloudapi::storages::webdav::unencoded_child_id;

namespace {

// One typed address with the results expected for the user name "me".
struct AddressCase {
    const char* typed;
    const char* server_url;
    const char* user;
    const char* root;
};

TEST(WebDavAddress, TypedAddressesAreNormalised) {
    const std::vector<AddressCase> cases = {
        {"HTTPS://Dav.Example.COM:443/remote/dav/", "https://dav.example.com/remote/dav",
         "me@dav.example.com-remote-dav", "/remote/dav"},
        {"https://dav.example.com", "https://dav.example.com", "me@dav.example.com", ""},
        {"http://dav.example.com:8080/", "http://dav.example.com:8080", "me@dav.example.com-8080", ""},
        {"http://dav.example.com:80/dav///", "http://dav.example.com/dav", "me@dav.example.com-dav", "/dav"},
        {"http://127.0.0.1:9000/my dav", "http://127.0.0.1:9000/my%20dav", "me@127.0.0.1-9000-my%20dav",
         "/my%20dav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto address = parse_webdav_address(c.typed, "me");
        ASSERT_TRUE(address) << address.error().display();
        EXPECT_EQ(address->server_url, c.server_url);
        EXPECT_EQ(address->user, c.user);
        EXPECT_EQ(address->root, c.root);
    }
}

TEST(WebDavAddress, OnlyHttpAndHttpsServers) {
    // Covers foreign schemes, a missing scheme, an empty address and a scheme without a host; all
    // must end in the same error kind.
    for (const char* typed : {"ftp://host/dav", "file:///etc", "dav.example.com/dav", "", "http://"}) {
        SCOPED_TRACE(typed);
        auto address = parse_webdav_address(typed, "me");
        ASSERT_FALSE(address);
        EXPECT_EQ(address.error().kind(), ErrorKind::UrlParse);
    }
}

TEST(WebDavAddress, BasicAuthorization) {
    EXPECT_EQ(basic_auth_header("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // An empty password keeps the colon: the encoded text is "u:".
    EXPECT_EQ(basic_auth_header("u", ""), "Basic dTo=");
}

// Ids are percent-encoded with upper-case hex, leaving only the unreserved marks "~-._" as they
// are. A "/" inside a name becomes %2F so that it cannot split the path, while backslashes in the
// parent id count as separators.
TEST(WebDavIds, ChildAndParentIds) {
    EXPECT_EQ(child_id("/", "new folder"), "/new%20folder");
    EXPECT_EQ(child_id("/Docs/", "a+b.txt"), "/Docs/a%2Bb.txt");
    EXPECT_EQ(child_id("/Docs", "100%"), "/Docs/100%25");
    EXPECT_EQ(child_id("\\Docs\\", "x/y"), "/Docs/x%2Fy");
    EXPECT_EQ(child_id("/", "\xC3\xA9~-._"), "/%C3%A9~-._");
    EXPECT_EQ(parent_id("/Docs/sub/"), "/Docs");
    EXPECT_EQ(parent_id("/Docs"), "/");
    // The root has no parent, which is nullopt and not "/" again; code walking upwards can end on
    // it.
    EXPECT_EQ(parent_id("/"), std::nullopt);
    EXPECT_EQ(unencoded_child_id("/Docs", "a b.txt"), "/Docs/a b.txt");
    EXPECT_EQ(unencoded_child_id("/", "a b.txt"), "/a b.txt");
    // The parent id here is \x\\y/ once the C++ escapes are read: the doubled separator collapses
    // and the trailing one is not repeated.
    EXPECT_EQ(unencoded_child_id("\\x\\\\y/", "n"), "/x/y/n");
}

// An empty id means the href must be refused, either for lying outside the root or for not being
// an absolute path.
struct HrefCase {
    const char* href;
    const char* root;
    std::optional<std::string> id;
};

// Href and root are compared by their decoded form, so "/my%20dav/x" matches the root "/my dav".
// The match must end at a "/" or at the end of the href, which is why "/davx/y" is not under
// "/dav". Of a full URL only the path counts.
TEST(WebDavIds, HrefsLoseTheRootOnceAtAComponentBoundary) {
    const std::vector<HrefCase> cases = {
        {"/remote/dav/Docs/", "/remote/dav", "/Docs/"},
        {"/", "", "/"},
        {"/a.txt", "", "/a.txt"},
        {"/dav/", "/dav", "/"},
        {"/dav", "/dav", "/"},
        // A folder named like the root keeps its name.
        {"/dav/dav/x", "/dav", "/dav/x"},
        {"/davx/y", "/dav", std::nullopt},
        {"/other/y", "/dav", std::nullopt},
        {"http://127.0.0.1:8080/dav/a%20b.txt", "/dav", "/a%20b.txt"},
        {"/my%20dav/x", "/my dav", "/x"},
        {"/%7Euser/f", "/~user", "/f"},
        // Escapes take one case whatever the server wrote.
        {"/dav/%c3%a9%2fx/%C3%a9.txt", "/dav", "/%C3%A9%2Fx/%C3%A9.txt"},
        {"/dav/100%25", "/dav", "/100%25"},
        {"relative/path", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.href);
        EXPECT_EQ(id_from_href(c.href, c.root), c.id);
    }
}

TEST(WebDavIds, NamesDecodeToOneSafeComponent) {
    EXPECT_EQ(name_of_id("/Docs/"), "Docs");
    EXPECT_EQ(name_of_id("/x/a%20b%2Bc.txt"), "a b+c.txt");
    // "+" is not a space in a path, and "%zz" and "%4" are not complete escapes, so all of them
    // stay as typed.
    EXPECT_EQ(name_of_id("/x/a+b%zz%4"), "a+b%zz%4");
    EXPECT_EQ(name_of_id("/x\\y"), "y");
    // Each id decodes to something that cannot serve as one file name: a separator, a zero byte,
    // the parent folder in plain or escaped form, nothing at all, or a byte that is not valid
    // UTF-8.
    for (const char* unsafe : {"/x/a%2Fb", "/x/a%5Cb", "/x/a%00b", "/x/..", "/x/%2E%2E", "/", "/x/%FF"}) {
        SCOPED_TRACE(unsafe);
        EXPECT_EQ(name_of_id(unsafe), std::nullopt);
    }
    // Ids are equal when their decoded forms match without regard to a trailing "/"; the empty id
    // counts as the root.
    EXPECT_TRUE(same_id("/a%20b/", "/a b"));
    EXPECT_TRUE(same_id("/", ""));
    EXPECT_FALSE(same_id("/a", "/b"));
}

// Only the fixed-length GMT form is read, as Unix seconds. ISO dates, the older form with a
// two-digit year and other zone names give nullopt, which must stay distinct from 0, the valid
// result for the epoch.
TEST(WebDavDates, HttpDates) {
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
    EXPECT_EQ(parse_http_date("1994-11-06T08:49:37Z"), std::nullopt);
    EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), std::nullopt);
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 UTC"), std::nullopt);
}

}  // namespace
}  // namespace cloudapi
