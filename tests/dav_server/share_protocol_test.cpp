// The share as clients meet it, over a real socket to the real executable:
// the sign-in answers, whole-content replacement, ranges, listings of
// awkward names, copies and what the read-only and guest switches do.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "dav_server/dav_service.hpp"
#include "net/webdav/dav_paths.hpp"

namespace dav_test {
namespace {

// Waits for the upload queue to bring a file in the local folder to the
// expected content; the content it ended with.
std::string settled_content(const fs::path& file, const std::string& expected) {
    // Polls up to 600 times with 50 ms between reads, so about 30 s at most. When the time runs
    // out it returns the last content read instead of failing, so the caller's EXPECT_EQ prints
    // what the file really held.
    std::string content;
    for (int i = 0; i < 600; ++i) {
        content = read_whole(file);
        if (content == expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return content;
}

// Collects the href values of a PROPFIND answer as paths inside the share, with the "/dav" prefix
// taken off. Being a set, it drops the order of the answer and hides an entry that is listed
// twice.
std::set<std::string> listed_paths(const std::string& multistatus) {
    // Matches only the literal D: prefix, so a listing written with another namespace prefix would
    // give an empty set and not an error.
    static const std::regex href("<D:href>([^<]*)</D:href>");
    std::set<std::string> paths;
    for (auto it = std::sregex_iterator(multistatus.begin(), multistatus.end(), href); it != std::sregex_iterator();
         ++it) {
        // An href that does not decode is kept as a marked entry instead of being skipped. The
        // comparison with the expected names then fails and shows the raw text.
        auto path = cloudapi::net::webdav::dav_path_of((*it)[1].str(), "/dav");
        paths.insert(path ? *path : "<undecodable " + (*it)[1].str() + ">");
    }
    return paths;
}

// One service serves all the tests of this fixture, and what a test leaves in the folder stays for
// the next ones. Each test therefore works on file and folder names of its own; reusing a name
// would turn an expected 201 (created) into a 204 (replaced).
class DavShare : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Runs once, before the first test of the fixture. The service has to be started here,
        // since the tests use its port and sign-in straight away.
        service_ = new DavService("share");
        service_->start();
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }

    // Sends a request signed in as the service's device. The headers are taken by value, so adding
    // the sign-in does not touch the caller's map.
    HttpReply dav(const std::string& method, const std::string& target,
                  std::map<std::string, std::string> headers = {}, const std::string& body = {}) {
        // emplace leaves an existing key alone, so a test that passes its own Authorization header
        // keeps it.
        headers.emplace("Authorization", service_->authorization());
        return http_request(service_->port(), method, target, headers, body);
    }

    // Static because GoogleTest builds a new fixture object for each test, while the service has
    // to outlive them all. It is owned here, from SetUpTestSuite to TearDownTestSuite.
    static DavService* service_;
};

DavService* DavShare::service_ = nullptr;

TEST_F(DavShare, SignInIsAskedForWithTheRealm) {
    // Calls http_request directly, because dav() would add the credentials whose absence is being
    // tested.
    const auto anonymous = http_request(service_->port(), "PROPFIND", "/dav/", {{"Depth", "0"}});
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.header("www-authenticate"), "Basic realm=\"tavrin-webdav\"");
    EXPECT_EQ(anonymous.body, "Authentication required");
    EXPECT_EQ(anonymous.header("content-type"), "");

    const auto wrong = http_request(service_->port(), "PROPFIND", "/dav/",
                                    {{"Depth", "0"}, {"Authorization", "Basic YW55Ondyb25n"}});  // any:wrong
    EXPECT_EQ(wrong.status, 401);

    // The share's root answers with and without the trailing slash.
    EXPECT_EQ(dav("PROPFIND", "/dav", {{"Depth", "0"}}).status, 207);
    const auto root = dav("PROPFIND", "/dav/", {{"Depth", "1"}});
    EXPECT_EQ(root.status, 207);
    // An account appears as a folder directly under the root; the trailing slash in the path is
    // what marks it as a folder.
    EXPECT_TRUE(listed_paths(root.body).contains("/local/")) << root.body;
}

TEST_F(DavShare, PutReplacesTheWholeContent) {
    // The first content is much longer than the second on purpose. If the second PUT only wrote
    // over the beginning, the GET would return "short" followed by 995 letters L.
    const std::string longer(1000, 'L');
    ASSERT_EQ(dav("PUT", "/dav/local/replaced.bin", {}, longer).status, 201);
    ASSERT_EQ(dav("PUT", "/dav/local/replaced.bin", {}, "short").status, 204);
    const auto read = dav("GET", "/dav/local/replaced.bin");
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.body, "short");
    // The GET above reads through the share, while the file on disk may follow a little later, so
    // the disk is polled instead of read once.
    EXPECT_EQ(settled_content(service_->folder() / "replaced.bin", "short"), "short");
}

TEST_F(DavShare, RangesAreServedOrRefused) {
    std::string content;
    // The letters repeat every 26 bytes, so a range that starts at a wrong offset usually shows in
    // its text: offset 500 is 'g' (500 % 26 = 6), 990 is 'c' and 995 is 'h'.
    for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>('a' + i % 26));
    ASSERT_EQ(dav("PUT", "/dav/local/ranges.txt", {}, content).status, 201);
    struct Case {
        const char* range;
        int status;
        std::string body;
        const char* content_range;
    };
    // With 1000 bytes the last offset is 999. "-5" means the final five bytes, and an end of 5000
    // is cut to 999. A reversed range, or one starting at 1000, cannot be served and gives 416
    // with the size alone in Content-Range. An unknown unit makes the header count for nothing:
    // the whole content comes with 200 and no Content-Range.
    const Case cases[] = {
        {"bytes=0-9", 206, content.substr(0, 10), "bytes 0-9/1000"},
        {"bytes=990-", 206, content.substr(990), "bytes 990-999/1000"},
        {"bytes=-5", 206, content.substr(995), "bytes 995-999/1000"},
        {"bytes=500-5000", 206, content.substr(500), "bytes 500-999/1000"},
        {"bytes=500-100", 416, "", "bytes */1000"},
        {"bytes=1000-", 416, "", "bytes */1000"},
        {"items=0-1", 200, content, ""},
    };
    for (const Case& c : cases) {
        const auto reply = dav("GET", "/dav/local/ranges.txt", {{"Range", c.range}});
        EXPECT_EQ(reply.status, c.status) << c.range;
        EXPECT_EQ(reply.body, c.body) << c.range;
        EXPECT_EQ(reply.header("content-range"), c.content_range) << c.range;
    }
    // HEAD supplies both the full length and the tag. Sending that tag back in If-None-Match must
    // give 304, as the content has not changed in between.
    const auto head = dav("HEAD", "/dav/local/ranges.txt");
    EXPECT_EQ(head.header("content-length"), "1000");
    const auto unchanged = dav("GET", "/dav/local/ranges.txt", {{"If-None-Match", head.header("etag")}});
    EXPECT_EQ(unchanged.status, 304);
}

TEST_F(DavShare, ListingsCarryAwkwardNames) {
    ASSERT_EQ(dav("MKCOL", "/dav/local/names").status, 201);
    // The names hold characters with a meaning in URLs (space, ?, #, %), in XML (&, <, >, the
    // quote) or outside ASCII. "percent%41.txt" catches decoding done twice, which would turn it
    // into "percentA.txt".
    const std::vector<std::string> names = {"with space.txt", "question?.txt", "hash#.txt", "percent%41.txt",
                                            "中文.txt",        "emoji😀.txt",   "-leading-dash.txt", "amp&lt.txt",
                                            "colon:star*.txt", "quote\"pipe|<>.txt"};
    // A Depth 1 listing includes the folder itself, so its own path belongs to the expected set.
    std::set<std::string> expected = {"/local/names/"};
    for (const std::string& name : names) {
        const std::string href = cloudapi::net::webdav::href_of("/dav", "/local/names/" + name, false);
        // The content of each file is its own name, so the GET loop below notices a name that
        // opens some other file.
        ASSERT_EQ(dav("PUT", href, {}, name).status, 201) << name;
        expected.insert("/local/names/" + name);
    }
    const auto listing = dav("PROPFIND", "/dav/local/names/", {{"Depth", "1"}});
    ASSERT_EQ(listing.status, 207);
    // Comparing whole sets catches a missing name, an extra one and one that came back altered or
    // undecodable.
    EXPECT_EQ(listed_paths(listing.body), expected) << listing.body;
    for (const std::string& name : names) {
        const std::string href = cloudapi::net::webdav::href_of("/dav", "/local/names/" + name, false);
        EXPECT_EQ(dav("GET", href).body, name);
    }
    // The account's folder holds such names as they were sent.
    EXPECT_EQ(settled_content(service_->folder() / "names" / "question?.txt", "question?.txt"), "question?.txt");
    // Listing a whole tree in one request is refused with 403, even for a folder that can be
    // listed at Depth 1.
    EXPECT_EQ(dav("PROPFIND", "/dav/local/names/", {{"Depth", "infinity"}}).status, 403);
    EXPECT_EQ(dav("PROPFIND", "/dav/local/names/missing", {{"Depth", "0"}}).status, 404);
}

// A file a local folder holds in the Windows-compatible form of a name
// (as earlier versions stored it) opens under the written name too: a lock
// on it holds against that name.
TEST_F(DavShare, ALockHoldsAgainstEveryNameThatOpensItsFile) {
    const std::string lock_body =
        "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
        "<D:locktype><D:write/></D:locktype></D:lockinfo>";
    // The two names differ in one character: this one has the ASCII colon, the twin has the
    // fullwidth colon U+FF1A. Only the twin is created, so whatever the plain name opens has to be
    // the twin's file.
    const std::string plain = cloudapi::net::webdav::href_of("/dav", "/local/locked:name.txt", false);
    const std::string twin = cloudapi::net::webdav::href_of("/dav", "/local/locked\uFF1Aname.txt", false);
    ASSERT_EQ(dav("PUT", twin, {}, "first").status, 201);
    const auto locked = dav("LOCK", twin, {{"Depth", "0"}, {"Content-Type", "application/xml"}}, lock_body);
    ASSERT_EQ(locked.status, 200) << locked.body;
    EXPECT_EQ(dav("GET", plain).body, "first");
    // Neither request carries the lock token in an If header, so both must get 423. A lock looked
    // up by the written name alone would let them through, because the LOCK named the twin.
    EXPECT_EQ(dav("PUT", plain, {}, "second").status, 423);
    EXPECT_EQ(dav("DELETE", plain).status, 423);
    EXPECT_EQ(dav("GET", twin).body, "first");
}

TEST_F(DavShare, RefusedCopiesDestroyNothing) {
    ASSERT_EQ(dav("PUT", "/dav/local/copy-src.txt", {}, "source").status, 201);
    ASSERT_EQ(dav("PUT", "/dav/local/copy-dest.txt", {}, "keep me").status, 201);
    // Within one folder only the name would change: refused, and the
    // existing destination stays.
    const auto same_folder = dav("COPY", "/dav/local/copy-src.txt",
                                 {{"Destination", service_->url() + "/local/copy-dest.txt"}, {"Overwrite", "T"}});
    EXPECT_EQ(same_folder.status, 403);
    EXPECT_EQ(dav("GET", "/dav/local/copy-dest.txt").body, "keep me");
    const auto no_overwrite = dav("COPY", "/dav/local/copy-src.txt",
                                  {{"Destination", "/dav/local/copy-dest.txt"}, {"Overwrite", "F"}});
    // This copy is within one folder too, yet the answer is 412 and not 403: with Overwrite F, an
    // existing destination is reported ahead of the same-folder refusal.
    EXPECT_EQ(no_overwrite.status, 412);
    const auto elsewhere = dav("COPY", "/dav/local/copy-src.txt", {{"Destination", "http://other.example/x"}});
    EXPECT_EQ(elsewhere.status, 502);
}

TEST_F(DavShare, CopiesWithinAndAcrossAccounts) {
    ASSERT_EQ(dav("MKCOL", "/dav/local/copy-into").status, 201);
    ASSERT_EQ(dav("PUT", "/dav/local/copied.txt", {}, "copied content").status, 201);
    // Into another folder of the same account, under a new name.
    const auto renamed = dav("COPY", "/dav/local/copied.txt", {{"Destination", "/dav/local/copy-into/new name.txt"}});
    EXPECT_EQ(renamed.status, 201);
    // The Destination header carried a plain space and this URL has %20; both forms must lead to
    // the same file.
    EXPECT_EQ(dav("GET", "/dav/local/copy-into/new%20name.txt").body, "copied content");
    EXPECT_EQ(dav("GET", "/dav/local/copied.txt").body, "copied content");

    // To another account: made through the tree before the answer, under
    // the same name or a new one, and nothing under the source's name.
    const auto across = dav("COPY", "/dav/local/copied.txt", {{"Destination", "/dav/other/copied.txt"}});
    EXPECT_EQ(across.status, 201);
    EXPECT_EQ(settled_content(service_->other_folder() / "copied.txt", "copied content"), "copied content");
    const auto across_renamed =
        dav("COPY", "/dav/local/copy-into/new%20name.txt", {{"Destination", "/dav/other/another.txt"}});
    EXPECT_EQ(across_renamed.status, 201);
    // Read through the share at once, without waiting, since the 201 promises that the copy is
    // already visible there. Only the check on disk in the next line polls.
    EXPECT_EQ(dav("GET", "/dav/other/another.txt").body, "copied content");
    EXPECT_EQ(settled_content(service_->other_folder() / "another.txt", "copied content"), "copied content");
    // The file was renamed on its way to the other account. A leftover under the source's name
    // would show that the copy was first made there and the rename did not finish.
    EXPECT_EQ(dav("PROPFIND", "/dav/other/new%20name.txt", {{"Depth", "0"}}).status, 404);
}

// A copy into another folder changes nothing there but its Destination: an
// entry that has the source's name there stays whole, whatever the
// Overwrite header or its lock says.
TEST_F(DavShare, CopiesIntoAnotherFolderTouchOnlyTheDestination) {
    const fs::path root = service_->folder();
    ASSERT_EQ(dav("MKCOL", "/dav/local/land-a").status, 201);
    ASSERT_EQ(dav("MKCOL", "/dav/local/land-b").status, 201);
    ASSERT_EQ(dav("PUT", "/dav/local/land-a/f.txt", {}, "source").status, 201);
    ASSERT_EQ(dav("PUT", "/dav/local/land-b/f.txt", {}, "keep me").status, 201);
    const std::string lock_body =
        "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
        "<D:locktype><D:write/></D:locktype><D:owner>copy test</D:owner></D:lockinfo>";

    // With lock_landing set, the entry in land-b that shares the source's name is locked while the
    // copy runs. The lock is not on the Destination, g.txt.
    struct Case {
        const char* name;
        std::map<std::string, std::string> headers;
        bool lock_landing;
    };
    const Case cases[] = {{"plain", {}, false}, {"no overwrite", {{"Overwrite", "F"}}, false},
                          {"landing locked", {}, true}};
    for (const auto& c : cases) {
        std::string token;
        if (c.lock_landing) {
            const auto locked = dav("LOCK", "/dav/local/land-b/f.txt", {{"Content-Type", "application/xml"}}, lock_body);
            ASSERT_EQ(locked.status, 200) << locked.body;
            token = locked.header("lock-token");
        }
        auto headers = c.headers;
        headers.emplace("Destination", "/dav/local/land-b/g.txt");
        const auto copied = dav("COPY", "/dav/local/land-a/f.txt", headers);
        // Read from the disk and not through the share, so that an entry still shown in the tree
        // cannot hide a file that was overwritten.
        EXPECT_EQ(read_whole(root / "land-b" / "f.txt"), "keep me") << c.name;
        // Two outcomes are accepted: success with the full copy at g.txt, or a 403 with no g.txt
        // at all. The integer division takes 201 and 204 alike to 2. What is ruled out is a
        // refusal that leaves something behind.
        if (copied.status / 100 == 2) {
            EXPECT_EQ(read_whole(root / "land-b" / "g.txt"), "source") << c.name;
        } else {
            EXPECT_EQ(copied.status, 403) << c.name;
            EXPECT_FALSE(fs::exists(root / "land-b" / "g.txt")) << c.name;
        }
        (void)dav("DELETE", "/dav/local/land-b/g.txt");
        // The token is filled only in the locked case. The lock is released with it so that f.txt
        // is left unlocked for the folder copy that follows.
        if (!token.empty()) {
            EXPECT_EQ(dav("UNLOCK", "/dav/local/land-b/f.txt", {{"Lock-Token", token}}).status, 204);
        }
    }

    // A folder copy onto a folder whose source-named folder is there.
    ASSERT_EQ(dav("MKCOL", "/dav/local/land-a/S").status, 201);
    ASSERT_EQ(dav("PUT", "/dav/local/land-a/S/new.txt", {}, "new").status, 201);
    ASSERT_EQ(dav("MKCOL", "/dav/local/land-b/S").status, 201);
    ASSERT_EQ(dav("PUT", "/dav/local/land-b/S/old.txt", {}, "old").status, 201);
    // land-b already has a folder S with old.txt in it. A copy that went by way of the source's
    // name would merge into S or replace it, which the next two checks would show as new.txt
    // present or old.txt gone.
    const auto folder = dav("COPY", "/dav/local/land-a/S/", {{"Destination", "/dav/local/land-b/T/"}});
    EXPECT_EQ(read_whole(root / "land-b" / "S" / "old.txt"), "old");
    EXPECT_FALSE(fs::exists(root / "land-b" / "S" / "new.txt"));
    if (folder.status / 100 == 2) {
        EXPECT_EQ(read_whole(root / "land-b" / "T" / "new.txt"), "new");
    } else {
        EXPECT_EQ(folder.status, 403);
        EXPECT_FALSE(fs::exists(root / "land-b" / "T"));
    }
}

// Depth 0 copies a folder without its members.
TEST_F(DavShare, FolderCopyOfDepthZeroIsTheFolderAlone) {
    ASSERT_EQ(dav("MKCOL", "/dav/local/shallow-from").status, 201);
    ASSERT_EQ(dav("MKCOL", "/dav/local/shallow-from/inner").status, 201);
    ASSERT_EQ(dav("PUT", "/dav/local/shallow-from/member.txt", {}, "member").status, 201);
    ASSERT_EQ(dav("MKCOL", "/dav/local/shallow-into").status, 201);
    const auto copied = dav("COPY", "/dav/local/shallow-from/",
                            {{"Destination", "/dav/local/shallow-into/copy/"}, {"Depth", "0"}});
    EXPECT_EQ(copied.status, 201);
    const fs::path copy = service_->folder() / "shallow-into" / "copy";
    // Has to be an ASSERT: fs::is_empty throws when the path does not exist, so the next line
    // needs the folder to be there. Emptiness covers both members of the source, the folder inner
    // and member.txt.
    ASSERT_TRUE(fs::is_directory(copy));
    EXPECT_TRUE(fs::is_empty(copy));
    EXPECT_TRUE(fs::exists(service_->folder() / "shallow-from" / "member.txt"));
}

// A Destination on another host or port is that server's resource: 502, and
// nothing is copied or moved here. This machine's loopback names still count
// as this host.
TEST_F(DavShare, DestinationsOnAnotherHostAreRefused) {
    ASSERT_EQ(dav("PUT", "/dav/local/hosted.txt", {}, "hosted").status, 201);
    ASSERT_EQ(dav("MKCOL", "/dav/local/hosted-into").status, 201);
    const std::string port = std::to_string(service_->port());
    // Any port but the service's own will do: the one below it, for instance 8079 for 8080. Port 1
    // gets 2 instead, because 0 is no usable port.
    const std::string other_port = std::to_string(service_->port() == 1 ? 2 : service_->port() - 1);
    // The first URL has a wrong host with the right port, the second the right host with a wrong
    // port, so host and port are each shown to count.
    for (const char* method : {"COPY", "MOVE"}) {
        for (const std::string& elsewhere :
             {"http://other.example:" + port + "/dav/local/hosted-into/hosted.txt",
              "http://127.0.0.1:" + other_port + "/dav/local/hosted-into/hosted.txt"}) {
            EXPECT_EQ(dav(method, "/dav/local/hosted.txt", {{"Destination", elsewhere}}).status, 502)
                << method << " " << elsewhere;
            EXPECT_FALSE(fs::exists(service_->folder() / "hosted-into" / "hosted.txt")) << method;
            // Matters most for MOVE, where a refusal that came too late could already have taken
            // the source away.
            EXPECT_EQ(read_whole(service_->folder() / "hosted.txt"), "hosted") << method;
        }
    }
    const auto local =
        dav("COPY", "/dav/local/hosted.txt", {{"Destination", "http://localhost:" + port + "/dav/local/hosted-into/hosted.txt"}});
    EXPECT_EQ(local.status, 201);
    EXPECT_EQ(read_whole(service_->folder() / "hosted-into" / "hosted.txt"), "hosted");
}

TEST_F(DavShare, PropertiesReportQuotaAndRefuseChanges) {
    // Asks for the two quota properties and for one the share does not know, in a foreign
    // namespace. The known ones must come with numbers while the unknown one is reported as 404
    // inside the same 207 answer.
    const std::string quota_body =
        "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>"
        "<D:quota-used-bytes/><D:quota-available-bytes/><Z:color xmlns:Z=\"urn:z\"/></D:prop></D:propfind>";
    const auto quota = dav("PROPFIND", "/dav/local/", {{"Depth", "0"}}, quota_body);
    ASSERT_EQ(quota.status, 207);
    EXPECT_TRUE(std::regex_search(quota.body, std::regex("<D:quota-used-bytes>[0-9]+</D:quota-used-bytes>")))
        << quota.body;
    EXPECT_TRUE(
        std::regex_search(quota.body, std::regex("<D:quota-available-bytes>[0-9]+</D:quota-available-bytes>")))
        << quota.body;
    // The answer declares its own prefix P for the foreign namespace instead of repeating the Z of
    // the request. The dot in the expression does not match a line break, so the property and its
    // status have to stand on one line.
    EXPECT_TRUE(std::regex_search(quota.body, std::regex("<P:color xmlns:P=\"urn:z\"/>.*404 Not Found")))
        << quota.body;

    ASSERT_EQ(dav("PUT", "/dav/local/props.txt", {}, "p").status, 201);
    const std::string patch =
        "<?xml version=\"1.0\"?><D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\">"
        "<D:set><D:prop><Z:color>red</Z:color></D:prop></D:set>"
        "<D:remove><D:prop><D:getetag/></D:prop></D:remove></D:propertyupdate>";
    const auto patched = dav("PROPPATCH", "/dav/local/props.txt", {}, patch);
    ASSERT_EQ(patched.status, 207);
    // One property is to be set and another removed, and both have to appear in a single group
    // with status 403. The request as a whole still answers 207, as the refusal is given per
    // property.
    EXPECT_TRUE(std::regex_search(patched.body,
                                  std::regex("<P:color xmlns:P=\"urn:z\"/><D:getetag/></D:prop>"
                                             "<D:status>HTTP/1.1 403 Forbidden</D:status>")))
        << patched.body;
    // A body that cannot be parsed is an error of the whole request, so it gives 400 and no
    // multistatus.
    EXPECT_EQ(dav("PROPPATCH", "/dav/local/props.txt", {}, "<not xml").status, 400);
}

// Two changes of the same length within one second still give two tags:
// a client that read the first one neither overwrites the second change nor
// is told its copy is current.
TEST_F(DavShare, TagsTellApartSameLengthChangesWithinASecond) {
    std::string first_tag;
    bool same_second = false;
    // Until both changes fall into one second, as Last-Modified shows.
    for (int attempt = 0; attempt < 20 && !same_second; ++attempt) {
        // Both bodies have five letters, so the size cannot tell them apart. The status is
        // compared by its hundreds because the first attempt creates the file and later attempts
        // replace it.
        ASSERT_EQ(dav("PUT", "/dav/local/tagged.txt", {}, "first").status / 100, 2);
        const auto first = dav("HEAD", "/dav/local/tagged.txt");
        ASSERT_EQ(dav("PUT", "/dav/local/tagged.txt", {}, "again").status / 100, 2);
        const auto second = dav("HEAD", "/dav/local/tagged.txt");
        first_tag = first.header("etag");
        // Last-Modified counts whole seconds, so equal values mean that both changes share a
        // second. The loop stops at that attempt, and first_tag stays the tag of the content
        // "first" from it.
        same_second = first.header("last-modified") == second.header("last-modified");
    }
    // Without this the checks below would prove little: changes in different seconds could get
    // different tags from the time alone.
    ASSERT_TRUE(same_second);
    ASSERT_FALSE(first_tag.empty());
    // The tag belongs to the content before the last change, so the PUT must fail with 412 and
    // leave "again" in place.
    const auto stale = dav("PUT", "/dav/local/tagged.txt", {{"If-Match", first_tag}}, "stale");
    EXPECT_EQ(stale.status, 412);
    EXPECT_EQ(read_whole(service_->folder() / "tagged.txt"), "again");
    const auto revalidated = dav("GET", "/dav/local/tagged.txt", {{"If-None-Match", first_tag}});
    // A 304 here would leave the client with its outdated copy, so the full answer is required.
    EXPECT_EQ(revalidated.status, 200);
    EXPECT_EQ(revalidated.body, "again");
}

TEST_F(DavShare, MovesKeepContent) {
    ASSERT_EQ(dav("MKCOL", "/dav/local/move-to").status, 201);
    ASSERT_EQ(dav("PUT", "/dav/local/moving.txt", {}, "moved content").status, 201);
    // Changes the folder and the name in one step; the checks below want the content at the new
    // path and nothing at the old one.
    const auto moved = dav("MOVE", "/dav/local/moving.txt", {{"Destination", "/dav/local/move-to/moved.txt"}});
    EXPECT_EQ(moved.status, 201);
    EXPECT_EQ(dav("GET", "/dav/local/move-to/moved.txt").body, "moved content");
    EXPECT_EQ(dav("GET", "/dav/local/moving.txt").status, 404);
}

TEST(DavShareSwitches, ReadOnlyRefusesEveryChange) {
    DavService service("read-only", {.read_only = true});
    // The folder and the file are put on disk directly and before the start, since a read-only
    // share would refuse to create them.
    fs::create_directories(service.folder() / "dir");
    write_whole(service.folder() / "kept.txt", "kept");
    service.start();
    const auto auth = service.authorization();
    struct Case {
        const char* method;
        const char* target;
        std::map<std::string, std::string> headers;
    };
    // MOVE and COPY go to another folder on purpose. A COPY within one folder is answered with 403
    // on a writable share as well, so it would show nothing about the read-only switch.
    const Case cases[] = {
        {"PUT", "/dav/local/new.txt", {}},
        {"PUT", "/dav/local/kept.txt", {}},
        {"MKCOL", "/dav/local/newdir", {}},
        {"DELETE", "/dav/local/kept.txt", {}},
        {"MOVE", "/dav/local/kept.txt", {{"Destination", "/dav/local/dir/kept.txt"}}},
        {"COPY", "/dav/local/kept.txt", {{"Destination", "/dav/local/dir/kept.txt"}}},
    };
    // Iterates over copies, because the cases are const and the sign-in has to be added to their
    // headers.
    for (Case c : cases) {
        c.headers.emplace("Authorization", auth);
        const std::string body = std::string(c.method) == "PUT" ? "x" : "";
        EXPECT_EQ(http_request(service.port(), c.method, c.target, c.headers, body).status, 403)
            << c.method << " " << c.target;
    }
    // Reading still works, so the refusals above come from the switch and not from a failed
    // sign-in or a missing file. The checks after it look at the disk, as a 403 alone does not
    // prove that nothing was changed.
    EXPECT_EQ(http_request(service.port(), "GET", "/dav/local/kept.txt", {{"Authorization", auth}}).body, "kept");
    EXPECT_EQ(read_whole(service.folder() / "kept.txt"), "kept");
    EXPECT_FALSE(fs::exists(service.folder() / "new.txt"));
    EXPECT_FALSE(fs::exists(service.folder() / "newdir"));
    EXPECT_FALSE(fs::exists(service.folder() / "dir" / "kept.txt"));
}

TEST(DavShareSwitches, GuestsAreServedWithoutCredentials) {
    DavService service("guest", {.enable_guest = true});
    write_whole(service.folder() / "open.txt", "open");
    // A time before 1970 reads as 1970-01-01 00:00:00 UTC.
    write_whole(service.folder() / "old.txt", "old");
    // Goes back 80 years of 365 days, 29200 days in all, which lands before 1970 for as long as
    // the test runs before late 2049.
    fs::last_write_time(service.folder() / "old.txt",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 80));
    service.start();
    // http_request is called without an Authorization header, so the content can only arrive if
    // guests are admitted.
    EXPECT_EQ(http_request(service.port(), "GET", "/dav/local/open.txt").body, "open");
    EXPECT_EQ(http_request(service.port(), "PROPFIND", "/dav/", {{"Depth", "1"}}).status, 207);
    const auto old = http_request(service.port(), "PROPFIND", "/dav/local/old.txt", {{"Depth", "0"}});
    // The negative time is raised to the epoch instead of being sent as a date before it or
    // wrapping round to a far later one.
    EXPECT_NE(old.body.find("<D:getlastmodified>Thu, 01 Jan 1970 00:00:00 GMT</D:getlastmodified>"),
              std::string::npos)
        << old.body;
}

}  // namespace
}  // namespace dav_test
