// The engine's own building blocks: request paths and hrefs, the If header, the
// lock table's conflicts and the XML bodies it reads.
#include <algorithm>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/webdav/dav_paths.hpp"
#include "net/webdav/dav_xml.hpp"
#include "net/webdav/if_header.hpp"
#include "net/webdav/lock_table.hpp"

namespace cloudapi::net::webdav {
namespace {

TEST(DavPaths, RequestPathsBelowThePrefix) {
    struct Case {
        const char* request;
        std::optional<std::string> path;
    };
    // The prefix must end at a segment border, so "/davx/a" is outside. Dot segments are refused
    // rather than resolved, and are looked for after decoding, so "%2E%2E" fares no better than
    // "..". A NUL, a broken escape and bytes that are not UTF-8 (%ff) refuse the path too. A
    // trailing slash is kept.
    const Case cases[] = {
        {"/dav", "/"},
        {"/dav/", "/"},
        {"/dav/a%20b/c", "/a b/c"},
        {"/dav/%E6%96%87%23%3F%25", "/文#?%"},
        {"/dav/folder/", "/folder/"},
        {"/davx/a", std::nullopt},
        {"/other", std::nullopt},
        {"/dav/a/../b", std::nullopt},
        {"/dav/a/%2E%2E/b", std::nullopt},
        {"/dav/./b", std::nullopt},
        {"/dav/a%00b", std::nullopt},
        {"/dav/a%zz", std::nullopt},
        {"/dav/%ff", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(dav_path_of(c.request, "/dav"), c.path) << c.request;
}

TEST(DavPaths, HrefsRoundTripNastyNames) {
    // "p%x" breaks if the percent sign is not escaped itself, and "x+y" breaks if decoding turns a
    // plus into a space, as form decoding does.
    for (const std::string name : {"a b", "q?x", "h#x", "p%x", "文字", "😀", "-lead", "a&b<c>", "x+y"}) {
        const std::string href = href_of("/dav", "/f/" + name, false);
        // A raw "?" or "#" would end the path early, and "&", "<" or ">" would be markup in an XML
        // answer, so none may appear unescaped.
        EXPECT_EQ(href.find_first_of(" ?#&<>"), std::string::npos) << href;
        EXPECT_EQ(dav_path_of(href, "/dav"), "/f/" + name) << href;
    }
    // The last argument marks a folder, which gets a trailing slash; the root already ends in one
    // and must not become "/dav//".
    EXPECT_EQ(href_of("/dav", "/", true), "/dav/");
    EXPECT_EQ(href_of("/dav", "/d", true), "/dav/d/");
}

TEST(DavPaths, DestinationsAsUrisOrPaths) {
    EXPECT_EQ(destination_request_path("http://h:1/dav/a%20b"), "/dav/a%20b");
    // Query and fragment are cut off, while percent escapes stay, since the result is a request
    // path still to be decoded by dav_path_of.
    EXPECT_EQ(destination_request_path("https://h/dav/x?q#f"), "/dav/x");
    EXPECT_EQ(destination_request_path("/dav/x"), "/dav/x");
    // A URI without a path and a relative path both give nothing, rather than falling back to the
    // root.
    EXPECT_EQ(destination_request_path("http://h"), std::nullopt);
    EXPECT_EQ(destination_request_path("dav/x"), std::nullopt);
}

TEST(DavPaths, DestinationsOnThisHostOrAnother) {
    struct Case {
        const char* destination;
        const char* host;
        bool tls;
        bool here;
    };
    // A bare path names no host, so it is here whatever the Host header says. Otherwise host (in
    // any letter case) and port must both agree. User information before the "@" is ignored, and a
    // port that is not a number matches nothing.
    const Case cases[] = {
        {"/dav/x", "anything", false, true},
        {"http://h.example:8080/dav/x", "h.example:8080", false, true},
        {"http://H.Example:8080/dav/x", "h.example:8080", false, true},
        {"http://h.example:8081/dav/x", "h.example:8080", false, false},
        {"http://other.example:8080/dav/x", "h.example:8080", false, false},
        {"http://other.example/dav/x", "127.0.0.1", false, false},
        // This machine's loopback names stand for each other on one port.
        {"http://localhost:8080/dav/x", "127.0.0.1:8080", false, true},
        {"http://127.1.2.3:8080/dav/x", "localhost:8080", false, true},
        {"http://[::1]:8080/dav/x", "127.0.0.1:8080", false, true},
        {"http://localhost:9090/dav/x", "127.0.0.1:8080", false, false},
        // A Host without a port: the scheme's default or the port the
        // request arrived on (8080 here).
        {"http://h.example/dav/x", "h.example", false, true},
        {"https://h.example/dav/x", "h.example", true, true},
        {"http://h.example:8080/dav/x", "h.example", false, true},
        {"http://h.example:9090/dav/x", "h.example", false, false},
        {"http://user@h.example:8080/dav/x", "h.example:8080", false, true},
        {"http://h.example:port/dav/x", "h.example:8080", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(destination_on_this_host(c.destination, c.host, c.tls, 8080), c.here)
            << c.destination << " for Host " << c.host;
    }
}

TEST(DavIfHeader, ParsesTheGrammarAndRefusesTheRest) {
    // One resource tag governs both lists that follow. The first list holds a token and an ETag,
    // the second a single negated token.
    auto tagged = parse_if_header("<http://h/dav/a> (<opaquelocktoken:1> [\"e1\"]) (Not <DAV:no-lock>)");
    ASSERT_TRUE(tagged);
    // The sizes are asserted because the lines below index into the lists.
    ASSERT_EQ(tagged->size(), 1u);
    EXPECT_EQ((*tagged)[0].resource, "http://h/dav/a");
    ASSERT_EQ((*tagged)[0].lists.size(), 2u);
    EXPECT_TRUE((*tagged)[0].lists[0].conditions[1].is_etag);
    EXPECT_TRUE((*tagged)[0].lists[1].conditions[0].negated);
    // Each group needs at least one list, and each list at least one condition. "(<a>) <b> (<c>)"
    // is refused because a header has to be tagged throughout or not at all.
    for (const char* bad : {"", "(", "()", "(<a>", "(x)", "<a>", "(<a>) <b> (<c>)", "(Not)"}) {
        EXPECT_FALSE(parse_if_header(bad)) << bad;
    }
}

TEST(DavIfHeader, HoldsWhenOneListHolds) {
    const IfResourceState locked{"\"e1\"", {"opaquelocktoken:1"}};
    // Each resource, tagged or not, gets the same state here, so only the lists' logic decides the
    // outcome.
    const auto state = [&](const std::optional<std::string>&) { return locked; };
    struct Case {
        const char* header;
        bool holds;
    };
    // One list has to hold, and within it every condition. "(<opaquelocktoken:2>) (Not
    // <DAV:no-lock>)" holds through its second list, as that token is not among the resource's.
    // The ETag comparison is weak: W/"e1" matches "e1".
    const Case cases[] = {
        {"(<opaquelocktoken:1>)", true},
        {"(<opaquelocktoken:2>)", false},
        {"(<opaquelocktoken:2>) (Not <DAV:no-lock>)", true},
        {"(<opaquelocktoken:1> [\"e1\"])", true},
        {"(<opaquelocktoken:1> [\"e2\"])", false},
        {"(Not <opaquelocktoken:1>)", false},
        {"([W/\"e1\"])", true},
        {"(<DAV:no-lock>)", false},
    };
    for (const Case& c : cases) {
        auto groups = parse_if_header(c.header);
        ASSERT_TRUE(groups) << c.header;
        EXPECT_EQ(if_header_holds(*groups, state), c.holds) << c.header;
    }
}

TEST(DavLockTable, ExclusiveAndSharedConflicts) {
    LockTable table;
    // The second argument asks for a shared lock and the third for a deep one, so this is an
    // exclusive lock on "/a" and everything below it.
    auto deep = table.acquire("/a", false, true, "", std::nullopt, std::nullopt);
    ASSERT_TRUE(deep);
    EXPECT_FALSE(table.acquire("/a/b/c", true, false, "", std::nullopt, std::nullopt)) << "below a deep lock";
    // A deep lock on the root would cover "/a", which is already locked exclusively. The shallow
    // one that follows covers the root alone and is granted.
    EXPECT_FALSE(table.acquire("/", false, true, "", std::nullopt, std::nullopt)) << "deep over a lock";
    EXPECT_TRUE(table.acquire("/", false, false, "", std::nullopt, std::nullopt)) << "shallow on the parent";
    // "/ab" starts with the text "/a" but is not below it, so matching has to go by segments.
    EXPECT_TRUE(table.acquire("/ab", false, false, "", std::nullopt, std::nullopt)) << "a sibling sharing a prefix";

    auto first = table.acquire("/s", true, false, "", "ann", std::nullopt);
    auto second = table.acquire("/s", true, false, "", "bob", std::nullopt);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->token, second->token);
    // Shared locks stand beside each other, but an exclusive one needs the path free of them all.
    EXPECT_FALSE(table.acquire("/s", false, false, "", std::nullopt, std::nullopt));
    EXPECT_EQ(table.covering("/s").size(), 2u);

    EXPECT_FALSE(table.release("/other", deep->token)) << "a token is released only where it applies";
    // The token may be given with a path below the lock's root. That frees the whole lock, not
    // just the part below "/a/b", and the next line can then lock "/a/b/c".
    EXPECT_TRUE(table.release("/a/b", deep->token));
    EXPECT_TRUE(table.acquire("/a/b/c", false, false, "", std::nullopt, std::nullopt));
}

TEST(DavLockTable, ExpiredLocksGiveWay) {
    LockTable table;
    // A time-out of zero has run out by the next call, so expiry is tested without sleeping. The
    // lock is granted as usual, then neither reported nor in the way of the exclusive one below.
    auto lock = table.acquire("/t", false, false, "", std::nullopt, std::chrono::seconds(0));
    ASSERT_TRUE(lock);
    EXPECT_TRUE(table.covering("/t").empty());
    EXPECT_TRUE(table.acquire("/t", false, false, "", std::nullopt, std::nullopt));
}

// A listing's children show the locks covering() gives for each of them,
// with locks on the folder, above it, on children and deeper below.
TEST(DavLockTable, AListingShowsEachChildTheLocksThatCoverIt) {
    // The table is given a function that maps a path to the form it compares, here treating "/f/B"
    // as "/f/b". The listing has to apply it as well as covering().
    LockTable table([](std::string_view path) { return std::string(path) == "/f/B" ? "/f/b" : std::string(path); });
    // All of these are taken as shared locks, so they can overlap. "/f" carries a shallow and a
    // deep one, of which only the deep one reaches its children.
    const struct {
        const char* root;
        bool deep;
    } locks[] = {
        {"/", false},   {"/f", false},    {"/f", true},   {"/f/a", false}, {"/f/b", true},
        {"/f/a/x", true}, {"/other", true}, {"/f/c", false},
    };
    for (const auto& lock : locks) ASSERT_TRUE(table.acquire(lock.root, true, lock.deep, "", std::nullopt, std::nullopt));
    const FolderLocks listing = table.for_listing("/f");
    auto tokens = [](const std::vector<DavLock>& found) {
        std::vector<std::string> out;
        for (const auto& lock : found) out.push_back(lock.token);
        // Sorted, because only the set of locks has to agree and not their order.
        std::sort(out.begin(), out.end());
        return out;
    };
    for (const char* child : {"/f/a", "/f/b", "/f/B", "/f/c", "/f/d"}) {
        // For "/f/a" both sides should give two tokens, from the deep "/f" and from "/f/a" itself;
        // the lock on "/f/a/x" lies below and does not cover it. "/f/d" has the deep "/f" alone.
        EXPECT_EQ(tokens(listing.covering_child(child)), tokens(table.covering(child))) << child;
    }
}

// Clients that take locks up to their cap, as many as would fill the share,
// leave room for a client that comes later.
TEST(DavLockTable, ClientsAtTheirCapLeaveRoomForANewOne) {
    LockTable table;
    // The results are discarded because some of these requests may be refused before each client
    // reaches its cap. What counts is that the newcomer below still gets kFewLocks locks.
    for (std::size_t c = 0; c < kMaxLocksPerShare / kMaxLocksPerClient; ++c)
        for (std::size_t i = 0; i < kMaxLocksPerClient; ++i)
            (void)table.acquire("/c", true, false, "", std::nullopt, std::nullopt, "flood " + std::to_string(c));
    for (std::size_t i = 0; i < kFewLocks; ++i)
        EXPECT_TRUE(table.acquire("/c", true, false, "", std::nullopt, std::nullopt, "later")) << i;
}

TEST(DavLockTable, CountsAndTimeOutsAreCapped) {
    LockTable table;
    // The last argument names the client whose locks are counted. The locks are shared, so they do
    // not conflict and only the cap can refuse one.
    for (std::size_t i = 0; i < kMaxLocksPerClient; ++i) {
        ASSERT_TRUE(table.acquire("/c", true, false, "", std::nullopt, std::nullopt, "10.0.0.1")) << i;
    }
    auto refused = table.acquire("/c", true, false, "", std::nullopt, std::nullopt, "10.0.0.1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), LockRefusal::TooMany);
    EXPECT_TRUE(table.acquire("/c", true, false, "", std::nullopt, std::nullopt, "10.0.0.2")) << "another client";

    // Starts from the number already held, so the share ends up exactly full. Each lock goes to a
    // client of its own, which keeps the cap per client out of play.
    for (std::size_t i = table.covering("/c").size(); i < kMaxLocksPerShare; ++i) {
        ASSERT_TRUE(table.acquire("/c", true, false, "", std::nullopt, std::nullopt, "client" + std::to_string(i)));
    }
    EXPECT_FALSE(table.acquire("/c", true, false, "", std::nullopt, std::nullopt, "someone new")) << "a full share";

    // A new table is needed, as the first one has no room left.
    LockTable times;
    // Asking for nothing gives the longest time-out, 60 seconds are granted as asked, and four
    // thousand million seconds are cut to the longest.
    const struct {
        std::optional<std::chrono::seconds> asked;
        std::chrono::seconds granted;
    } cases[] = {
        {std::nullopt, kMaxLockTimeout},
        {std::chrono::seconds(60), std::chrono::seconds(60)},
        {std::chrono::seconds(4'000'000'000), kMaxLockTimeout},
    };
    for (const auto& c : cases) {
        auto lock = times.acquire("/t", true, false, "", std::nullopt, c.asked);
        ASSERT_TRUE(lock);
        EXPECT_EQ(lock->timeout, c.granted);
        // The clock is read after the lock was granted, so the bound can only have moved later and
        // the check does not depend on timing.
        EXPECT_LE(lock->expires, std::chrono::steady_clock::now() + kMaxLockTimeout);
        // Renewing without a wished time gives the longest time-out, not the one granted before:
        // the 60-second lock is renewed to kMaxLockTimeout.
        auto renewed = times.refresh("/t", lock->token, std::nullopt);
        ASSERT_TRUE(renewed);
        EXPECT_EQ(renewed->timeout, kMaxLockTimeout);
    }
}

TEST(DavXml, DeepBodiesAreRefused) {
    const auto nest = [](std::size_t levels) {
        std::string inner;
        for (std::size_t i = 0; i < levels; ++i) inner += "<z:a>";
        for (std::size_t i = 0; i < levels; ++i) inner += "</z:a>";
        return inner;
    };
    // The root, prop and the property itself take three levels.
    const auto propfind = [&](std::size_t levels) {
        return "<D:propfind xmlns:D=\"DAV:\" xmlns:z=\"urn:z\"><D:prop>" + nest(levels) + "</D:prop></D:propfind>";
    };
    // Thirty nested elements inside propfind and prop make 32 levels, the deepest body accepted;
    // one more makes 33 and is refused.
    EXPECT_TRUE(parse_propfind(propfind(30)));
    EXPECT_FALSE(parse_propfind(propfind(31)));
    // Far past the limit the parser has to return a refusal too, rather than exhaust the stack by
    // recursing to the bottom. The prefix z is declared in these bodies, so depth is the reason
    // for refusing them.
    EXPECT_FALSE(parse_propfind(propfind(40'000)));
    EXPECT_FALSE(parse_proppatch("<D:propertyupdate xmlns:D=\"DAV:\" xmlns:z=\"urn:z\"><D:set><D:prop>" +
                                 nest(40'000) + "</D:prop></D:set></D:propertyupdate>"));
    EXPECT_FALSE(parse_lockinfo("<D:lockinfo xmlns:D=\"DAV:\" xmlns:z=\"urn:z\"><D:lockscope><D:shared/>"
                                "</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>" +
                                nest(40'000) + "</D:owner></D:lockinfo>"));
    // An undeclared prefix deep down is still found.
    EXPECT_FALSE(parse_propfind("<D:propfind xmlns:D=\"DAV:\"><D:prop><D:a><D:b><q:c/></D:b></D:a></D:prop></D:propfind>"));
}

TEST(DavXml, PropfindBodies) {
    // An empty body is a valid request and means all properties.
    EXPECT_EQ(parse_propfind("")->kind, PropfindRequest::Kind::AllProp);
    auto named = parse_propfind(
        "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\" xmlns:z=\"urn:z\">"
        "<D:prop><D:getetag/><z:color/><plain xmlns=\"\"/></D:prop></D:propfind>");
    ASSERT_TRUE(named);
    ASSERT_EQ(named->props.size(), 3u);
    EXPECT_EQ(named->props[0], (PropName{"DAV:", "getetag"}));
    // Names are resolved to their namespace, so the prefix itself does not survive. For "plain"
    // the empty xmlns takes it out of any namespace, which is allowed for an unprefixed name.
    EXPECT_EQ(named->props[1], (PropName{"urn:z", "color"}));
    EXPECT_EQ(named->props[2], (PropName{"", "plain"}));
    EXPECT_EQ(parse_propfind("<propfind xmlns=\"DAV:\"><propname/></propfind>")->kind,
              PropfindRequest::Kind::PropName);
    // In turn: a root left open, a root outside the DAV: namespace, a prefix bound to the empty
    // namespace, and a prefix that was never declared.
    for (const char* bad : {"<D:propfind xmlns:D=\"DAV:\">", "<propfind/>",
                            "<D:propfind xmlns:D=\"DAV:\"><D:prop><bar:foo xmlns:bar=\"\"/></D:prop></D:propfind>",
                            "<D:propfind xmlns:D=\"DAV:\"><D:prop><u:foo/></D:prop></D:propfind>"}) {
        EXPECT_FALSE(parse_propfind(bad)) << bad;
    }
}

TEST(DavXml, LockinfoKeepsTheOwner) {
    auto lock = parse_lockinfo(
        "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope>"
        "<D:locktype><D:write/></D:locktype><D:owner><D:href>mailto:a&amp;b</D:href></D:owner></D:lockinfo>");
    ASSERT_TRUE(lock);
    EXPECT_TRUE(lock->shared);
    // The owner is kept as XML, not as decoded text: the ampersand is still escaped, so the
    // fragment stays well formed when placed in another document.
    EXPECT_NE(lock->owner_xml.find("mailto:a&amp;b"), std::string::npos) << lock->owner_xml;
    // The lock scope is required; its absence is not read as exclusive.
    EXPECT_FALSE(parse_lockinfo("<D:lockinfo xmlns:D=\"DAV:\"><D:locktype><D:write/></D:locktype></D:lockinfo>"));
}

}  // namespace
}  // namespace cloudapi::net::webdav
