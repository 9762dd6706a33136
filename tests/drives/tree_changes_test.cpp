// Changes of the tree made through the real executable's front doors (the
// drive, /dav and the API) by several clients at once and by clients that
// give up half-way, on a local-folder account and on a WebDAV account
// (apache2). Each case judges the end state: the bytes at the storage and
// through the tree, and nothing hidden left behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "served_drives.hpp"
#include "support/eventually.hpp"
#include "support/shell_command.hpp"

namespace cloudapi::testing {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path kTreeChangeSources =
    stdfs::path(__FILE__).parent_path().parent_path().parent_path();

// The account's folder in the tree.
std::string tree_folder_of(DriveKind kind) { return kind == DriveKind::Local ? "/local" : "/dav"; }

class TreeChanges : public ::testing::TestWithParam<DriveKind> {
protected:
    void SetUp() override {
        if (!fuse_available()) GTEST_SKIP() << "no FUSE here";
        drives_ = std::make_unique<ServedDrives>("tree-changes", ServedDrivesOptions{});
        ASSERT_TRUE(drives_->start());
    }
    void TearDown() override {
        if (drives_) {
            EXPECT_EQ(drives_->stop(), 0);
        }
    }

    stdfs::path mounted() const { return drives_->mount(GetParam()); }
    stdfs::path stored() const { return drives_->storage(GetParam()); }
    std::string tree() const { return tree_folder_of(GetParam()); }

    // One run of tree_changes.py: its JSON answer.
    nlohmann::json client(const std::string& arguments) const {
        const auto run = shell("TAVRIN_HOME=" + shell_quoted(drives_->home()) +
                               " PYTHONPATH=" + shell_quoted(kTreeChangeSources / "scripts") +
                               " /usr/bin/python3 " +
                               shell_quoted(kTreeChangeSources / "tests/drives/tree_changes.py") + " " +
                               arguments + " 2>&1");
        EXPECT_EQ(run.status, 0) << arguments << ": " << run.out;
        const auto last = run.out.find_last_of('{');
        if (run.status != 0 || last == std::string::npos) return nlohmann::json::object();
        return nlohmann::json::parse(run.out.substr(last), nullptr, false);
    }

    // A /dav request through curl: the HTTP status.
    int dav(const std::string& method, const std::string& path, const std::string& headers = "") const {
        std::ifstream token_file(drives_->home() / "device_token.txt");
        std::string token;
        std::getline(token_file, token);
        const std::string url = "http://127.0.0.1:" + std::to_string(drives_->port()) + "/dav" + path;
        const auto result = shell("curl -s -g -o /dev/null -w '%{http_code}' -u 'user:" + token + "' -X " +
                                  method + " " + headers + " '" + url + "'");
        return result.status == 0 ? std::atoi(result.out.c_str()) : -1;
    }
    std::string destination(const std::string& path) const {
        return "-H 'Destination: http://127.0.0.1:" + std::to_string(drives_->port()) + "/dav" + path + "'";
    }

    // Files whose names a change sets aside while it replaces them.
    std::string hidden_below(const stdfs::path& folder) const {
        std::string found;
        std::error_code ec;
        for (auto it = stdfs::recursive_directory_iterator(folder, ec); !ec && it != stdfs::end(it);
             it.increment(ec)) {
            if (it->path().filename().string().starts_with(".tv-")) found += it->path().string() + "\n";
        }
        return found;
    }

    // Writes through the drive and waits until the storage holds the bytes
    // (a WebDAV account uploads them after the close).
    void write_stored(const std::string& relative, const std::string& content) const {
        stdfs::create_directories((mounted() / relative).parent_path());
        ASSERT_TRUE(write_whole(mounted() / relative, content)) << relative;
        ASSERT_TRUE(eventually([&] { return read_whole(stored() / relative) == content; },
                               std::chrono::seconds(60)))
            << relative << " never reached the storage";
    }
    bool stored_as(const std::string& relative, const std::string& content) const {
        return eventually([&] { return read_whole(stored() / relative) == content; }, std::chrono::seconds(60));
    }

    std::unique_ptr<ServedDrives> drives_;
};

// A reader beside a program that saves by os.replace: it must always find
// the file, old or new, never no file at all.
TEST_P(TreeChanges, AReaderNeverMissesAFileReplacedByRename) {
    ASSERT_TRUE(write_whole(mounted() / "target", "version start\n"));
    const auto result = client("replace-reader " + shell_quoted(mounted()) + " 30");
    std::cout << drive_kind_name(GetParam()) << ": " << result.dump() << "\n";
    EXPECT_GT(result.value("reads", 0), 0);
    EXPECT_EQ(result.value("missing", -1), 0) << result.dump();
    EXPECT_EQ(result.value("wrong", -1), 0) << result.dump();
    EXPECT_TRUE(read_whole(mounted() / "target").starts_with("version 29\n"));
    EXPECT_TRUE(eventually([&] { return read_whole(stored() / "target").starts_with("version 29\n"); },
                           std::chrono::seconds(60)));
    EXPECT_TRUE(eventually([&] { return hidden_below(stored()).empty(); }, std::chrono::seconds(60)))
        << hidden_below(stored());
}

// git replaces its refs and index by rename: a reader of HEAD beside a run
// of commits never fails.
TEST_P(TreeChanges, GitReadsItsRefsWhileCommitsReplaceThem) {
    const stdfs::path repo = mounted() / "repo";
    const auto made = shell("set -e; git init -q " + shell_quoted(repo) + "; cd " + shell_quoted(repo) +
                            "; git config user.email t@example.invalid; git config user.name tester;"
                            " echo 0 > f; git add f; git commit -q -m c0 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    const auto run = shell("cd " + shell_quoted(repo) +
                           "; ( while [ ! -e ../done ]; do git rev-parse HEAD > /dev/null 2>> ../failures ||"
                           " echo failed >> ../failures; done ) & reader=$!;"
                           " for i in $(seq 1 15); do echo $i > f; git commit -q -am c$i || break; done;"
                           " touch ../done; wait $reader; cat ../failures 2>/dev/null; true");
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "") << "git rev-parse failed beside the commits";
    const auto count = shell("cd " + shell_quoted(repo) + " && git rev-list --count HEAD");
    EXPECT_EQ(count.out, "16\n");
}

// A move under a new name into another folder never looks at the names of
// the folder it leaves: through the drive (mv) and through /dav (MOVE,
// whose replaced destination must outlive every refusal).
TEST_P(TreeChanges, AMoveUnderANewNameIgnoresTheFolderItLeaves) {
    stdfs::create_directories(mounted() / "dir" / "sub");
    ASSERT_TRUE(write_whole(mounted() / "dir" / "a", "content a"));
    ASSERT_TRUE(write_whole(mounted() / "dir" / "b", "content b"));
    const auto moved = shell("mv " + shell_quoted(mounted() / "dir" / "a") + " " +
                             shell_quoted(mounted() / "dir" / "sub" / "b") + " 2>&1");
    EXPECT_EQ(moved.status, 0) << moved.out;
    EXPECT_EQ(read_whole(mounted() / "dir" / "sub" / "b"), "content a");
    EXPECT_EQ(read_whole(mounted() / "dir" / "b"), "content b");
    EXPECT_FALSE(stdfs::exists(mounted() / "dir" / "a"));

    const std::string top = GetParam() == DriveKind::Local ? "/local" : "/dav";
    struct DavMove {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // written first
        std::string from, to;
        int status;
        std::vector<std::pair<std::string, std::string>> after;  // "" = absent
    };
    const DavMove cases[] = {
        {"a file onto a file, its name taken where it was",
         {{"A/f.txt", "source"}, {"A/g.txt", "other"}, {"B/g.txt", "precious"}},
         "A/f.txt", "B/g.txt", 204,
         {{"B/g.txt", "source"}, {"A/g.txt", "other"}, {"A/f.txt", ""}}},
        {"a folder onto a folder with members, its name taken where it was",
         {{"C/S/one.txt", "one"}, {"C/T/keep.txt", "keep"}, {"D/T/old.txt", "old"}},
         "C/S/", "D/T/", 204,
         {{"D/T/one.txt", "one"}, {"D/T/old.txt", ""}, {"C/T/keep.txt", "keep"}, {"C/S/one.txt", ""}}},
    };
    for (const auto& c : cases) {
        for (const auto& [path, content] : c.files) write_stored(path, content);
        const int status = dav("MOVE", top + "/" + c.from, destination(top + "/" + c.to));
        EXPECT_EQ(status, c.status) << c.name;
        for (const auto& [path, content] : c.after) {
            if (content.empty()) {
                EXPECT_TRUE(eventually([&] { return !stdfs::exists(stored() / path); }, std::chrono::seconds(30)))
                    << c.name << ": " << path << " is left";
            } else {
                EXPECT_TRUE(eventually([&] { return read_whole(stored() / path) == content; },
                                       std::chrono::seconds(60)))
                    << c.name << ": " << path << " holds " << read_whole(stored() / path);
            }
        }
    }
    EXPECT_TRUE(eventually([&] { return hidden_below(stored()).empty(); }, std::chrono::seconds(60)))
        << hidden_below(stored());

    // A move the storage refuses (its source immutable on the local disk,
    // which stops a root service too) leaves the destination as it was:
    // nothing is deleted before the step that replaces it. A WebDAV
    // server's own MOVE with Overwrite deletes its destination before it
    // moves (apache2's does), so there the tree shows the server's outcome.
    if (GetParam() != DriveKind::Local) return;
    write_stored("E/f.txt", "source");
    write_stored("F/g.txt", "precious");
    const std::string source = shell_quoted(stored() / "E" / "f.txt");
    if (shell("chattr +i " + source + " 2>&1").status != 0) {
        GTEST_SKIP() << "this disk keeps no immutable files: a move it refuses is not tried";
    }
    struct Mutable {
        std::string path;
        ~Mutable() { (void)shell("chattr -i " + path); }
    } made_mutable_again{source};
    EXPECT_GE(dav("MOVE", top + "/E/f.txt", destination(top + "/F/g.txt")), 400) << "a move the disk refused";
    EXPECT_EQ(read_whole(stored() / "F/g.txt"), "precious");
    EXPECT_EQ(read_whole(mounted() / "F/g.txt"), "precious");
    EXPECT_EQ(read_whole(mounted() / "E/f.txt"), "source");
}

// An account's top folder is the share's as much as "/" is: never moved,
// copied onto or deleted.
TEST_P(TreeChanges, AnAccountsTopFolderIsNeitherMovedNorReplacedNorDeleted) {
    write_stored("kept.txt", "kept");
    const std::string own = tree();
    const std::string other = tree_folder_of(GetParam() == DriveKind::Local ? DriveKind::WebDav : DriveKind::Local);
    ASSERT_TRUE(write_whole(drives_->mount(GetParam() == DriveKind::Local ? DriveKind::WebDav : DriveKind::Local) /
                                "x.txt",
                            "x"));
    EXPECT_EQ(dav("MOVE", own + "/", destination(other + "/m3/")), 403);
    EXPECT_EQ(dav("DELETE", own + "/"), 403);
    EXPECT_EQ(dav("COPY", other + "/x.txt", destination(own) + " -H 'Overwrite: T'"), 403);
    EXPECT_EQ(read_whole(mounted() / "kept.txt"), "kept");
    EXPECT_TRUE(stored_as("kept.txt", "kept"));
}

// Clients that create one new name at once: one of them makes the file,
// every other one hears that it exists (6), and the file holds the
// winner's bytes alone. A few rounds, so that the clients meet.
TEST_P(TreeChanges, CreatesOfOneNewNameHaveOneWinner) {
    for (int round = 0; round < 4; ++round) {
        const std::string name = "new" + std::to_string(round) + ".txt";
        const auto result = client("creates " + tree() + " " + name + " 20");
        const auto codes = result.value("codes", std::vector<int>{});
        ASSERT_EQ(codes.size(), 20u) << result.dump();
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1) << name << ": " << result.dump();
        EXPECT_EQ(std::count(codes.begin(), codes.end(), 6), 19) << name << ": " << result.dump();
        const auto winner = std::find(codes.begin(), codes.end(), 0) - codes.begin();
        std::string expected;
        for (int i = 0; i < 200; ++i) expected += "writer " + std::to_string(winner) + "\n";
        EXPECT_TRUE(stored_as(name, expected)) << name << ": " << read_whole(stored() / name).substr(0, 200);
        EXPECT_EQ(read_whole(mounted() / name), expected) << name;
    }
}

// Moves of two files of one name into one folder at once: one arrives, the
// other is refused (6) and stays where it was; no file is lost.
TEST_P(TreeChanges, MovesIntoOneNameKeepBothFiles) {
    stdfs::create_directories(mounted() / "C");
    for (int round = 0; round < 4; ++round) {
        const std::string name = "x" + std::to_string(round) + ".txt";
        write_stored("A/" + name, "from A");
        write_stored("B/" + name, "from B");
        const auto result =
            client("moves " + tree() + "/C " + tree() + "/A/" + name + " " + tree() + "/B/" + name);
        const auto codes = result.value("codes", std::vector<int>{});
        ASSERT_EQ(codes.size(), 2u) << result.dump();
        std::vector<int> sorted = codes;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<int>{0, 6})) << name << ": " << result.dump();
        const std::string arrived = codes[0] == 0 ? "from A" : "from B";
        const std::string stayed = codes[0] == 0 ? "B/" : "A/";
        EXPECT_TRUE(stored_as("C/" + name, arrived)) << name;
        EXPECT_TRUE(stored_as(stayed + name, codes[0] == 0 ? "from B" : "from A")) << name;
        EXPECT_EQ(read_whole(mounted() / "C" / name), arrived) << name;
    }
}

// A RenameFiles onto a name that another client creates at the same
// moment: one of them gets the name, the other hears that it exists (6);
// nothing else is at the storage, and the tree shows what it holds.
TEST_P(TreeChanges, ARenameOfManyAndACreateOfOneNameHaveOneWinner) {
    std::string created_body;
    for (int i = 0; i < 200; ++i) created_body += "created\n";
    for (int round = 0; round < 4; ++round) {
        const std::string name = "r" + std::to_string(round) + ".txt";
        const std::string source = "s" + std::to_string(round) + ".txt";
        const std::string source_body = "renamed " + std::to_string(round) + "\n";
        write_stored("rc/" + source, source_body);
        const auto result = client("create-and-rename " + tree() + "/rc " + name + " " + source);
        const auto codes = result.value("codes", std::vector<int>{});
        ASSERT_EQ(codes.size(), 2u) << result.dump();
        std::vector<int> sorted = codes;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (std::vector<int>{0, 6})) << name << ": " << result.dump();
        const bool create_won = codes[0] == 0;
        const std::string winner = create_won ? created_body : source_body;
        EXPECT_TRUE(stored_as("rc/" + name, winner)) << name << ": " << read_whole(stored() / "rc" / name);
        EXPECT_EQ(read_whole(mounted() / "rc" / name), winner) << name;
        if (create_won) {
            EXPECT_TRUE(stored_as("rc/" + source, source_body)) << source;
        }
    }
    // Nothing but the winners and the sources that kept their names.
    std::vector<std::string> listed;
    EXPECT_TRUE(eventually(
        [&] {
            listed.clear();
            for (const auto& item : stdfs::directory_iterator(stored() / "rc")) {
                listed.push_back(item.path().filename().string());
            }
            std::sort(listed.begin(), listed.end());
            std::vector<std::string> shown;
            for (const auto& item : stdfs::directory_iterator(mounted() / "rc")) {
                shown.push_back(item.path().filename().string());
            }
            std::sort(shown.begin(), shown.end());
            return listed == shown && std::none_of(listed.begin(), listed.end(), [](const std::string& name) {
                       return !name.starts_with("r") && !name.starts_with("s");
                   });
        },
        std::chrono::seconds(60)))
        << ::testing::PrintToString(listed);
}

// A delete of a file while another client brings a new file under its
// name (a /dav PUT, a RenameFile over it): either may come first, but the
// storage and the tree end alike, holding the new file or nothing.
TEST_P(TreeChanges, ADeleteAndACreateOfOneNameEndAlike) {
    for (int round = 0; round < 16; ++round) {
        const bool renames = round % 2 == 1;
        const std::string name = "dc/d" + std::to_string(round) + ".txt";
        const std::string source = "dc/n" + std::to_string(round) + ".txt";
        const std::string created = renames ? "renamed over\n" : "created anew\n";
        write_stored(name, "old " + std::to_string(round) + "\n");
        if (renames) write_stored(source, created);
        const auto result = client("delete-and-create " + tree() + "/" + name +
                                   (renames ? " " + tree() + "/" + source : std::string()));
        const auto codes = result.value("codes", std::vector<int>{});
        ASSERT_EQ(codes.size(), 2u) << result.dump();
        EXPECT_TRUE(codes[0] == 0 || codes[0] == 5) << name << ": " << result.dump();
        EXPECT_TRUE(renames ? codes[1] == 0 : codes[1] == 201 || codes[1] == 204) << name << ": " << result.dump();
        std::string at_storage;
        std::string shown;
        const auto content = [](const stdfs::path& path) {
            return stdfs::exists(path) ? read_whole(path) : std::string("(none)");
        };
        EXPECT_TRUE(eventually(
            [&] {
                at_storage = content(stored() / name) + content(stored() / source);
                shown = content(mounted() / name) + content(mounted() / source);
                return at_storage == shown && (at_storage == "(none)(none)" || at_storage == created + "(none)");
            },
            std::chrono::seconds(60)))
            << name << ": storage " << at_storage << ", tree " << shown << ", " << result.dump();
    }
}

// A reader on the drive that opened a file before a /dav PUT over it reads
// the version it opened whole, or the new one whole; a shorter new version
// must not cut the old one at its size (the descriptor keeps the old file,
// as after a rename over it). An open after the PUT reads the new version.
TEST_P(TreeChanges, ADriveReaderDuringAPutKeepsOneVersionWhole) {
    struct Put {
        const char* name;
        int growth;            // bytes the new version has more than the old one
        const char* expected;  // what the reader must get; empty: either version whole
    };
    const Put puts[] = {{"longer.bin", 4099, ""}, {"shorter.bin", -4099, "old"}};
    std::string old_content;
    for (int i = 0; old_content.size() < (8u << 20); ++i) old_content += "old line " + std::to_string(i) + "\n";
    const stdfs::path old_copy = drives_->home() / "rp-old.bin";
    ASSERT_TRUE(write_whole(old_copy, old_content));
    for (const Put& put : puts) {
        const std::string path = std::string("rp/") + put.name;
        write_stored(path, old_content);
        const auto result = client("reader-during-put " + shell_quoted(mounted() / path) + " " + tree() + "/" +
                                   path + " " + shell_quoted(old_copy) + " " + std::to_string(put.growth));
        EXPECT_TRUE(result.value("put", 0) >= 200 && result.value("put", 0) < 300) << put.name << result.dump();
        const std::string got = result.value("got", std::string("a mix"));
        if (*put.expected == '\0') {
            EXPECT_NE(got, "a mix") << put.name << result.dump();
        } else {
            EXPECT_EQ(got, put.expected) << put.name << result.dump();
        }
        EXPECT_EQ(result.value("fresh", std::string()), "new") << put.name << result.dump();
    }
}

// A /dav COPY of a file answers once the copy exists: a client that deletes
// the source right after the answer keeps the copy, within the account
// (onto a free name and onto a taken one) and to the other account.
TEST_P(TreeChanges, ADavCopyOfAFileExistsOnceAnswered) {
    const std::string own = tree();
    const DriveKind other_kind = GetParam() == DriveKind::Local ? DriveKind::WebDav : DriveKind::Local;
    const std::string other = tree_folder_of(other_kind);
    write_stored("cp/one.txt", "first copy");
    write_stored("cp/two.txt", "second copy");
    write_stored("cp/three.txt", "third copy");
    write_stored("kept/two.txt", "old two");
    struct DavCopy {
        std::string from, to;
        int status;
        stdfs::path shown;  // the copy through the drive
        std::string content;
    };
    const DavCopy cases[] = {
        {own + "/cp/one.txt", own + "/kept/one.txt", 201, mounted() / "kept" / "one.txt", "first copy"},
        {own + "/cp/two.txt", own + "/kept/two.txt", 204, mounted() / "kept" / "two.txt", "second copy"},
        {own + "/cp/three.txt", other + "/three.txt", 201, drives_->mount(other_kind) / "three.txt", "third copy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dav("COPY", c.from, destination(c.to)), c.status) << c.from;
        EXPECT_EQ(dav("DELETE", c.from), 204) << c.from;
        EXPECT_EQ(read_whole(c.shown), c.content) << c.to;
    }
    EXPECT_TRUE(stored_as("kept/one.txt", "first copy"));
    EXPECT_TRUE(stored_as("kept/two.txt", "second copy"));
    EXPECT_TRUE(eventually([&] { return read_whole(drives_->storage(other_kind) / "three.txt") == "third copy"; },
                           std::chrono::seconds(60)));
    EXPECT_TRUE(eventually([&] { return hidden_below(stored()).empty(); }, std::chrono::seconds(60)))
        << hidden_below(stored());
}

// A /dav COPY of a folder answers once the copy exists with everything
// below it: a client that deletes the source right after the answer keeps
// the copy whole, within the account and to the other account, onto a free
// name, a taken folder (replaced whole, its own files gone) and a new name.
TEST_P(TreeChanges, ADavCopyOfAFolderExistsOnceAnswered) {
    const std::string own = tree();
    const DriveKind other_kind = GetParam() == DriveKind::Local ? DriveKind::WebDav : DriveKind::Local;
    const std::string other = tree_folder_of(other_kind);
    const stdfs::path other_mount = drives_->mount(other_kind);
    const stdfs::path other_stored = drives_->storage(other_kind);
    struct FolderCopy {
        std::string source;  // below cf/ of this account
        std::string to;      // a tree path
        stdfs::path shown;   // the copy through the drive
        stdfs::path at;      // the copy at its storage
        bool taken;
    };
    const FolderCopy cases[] = {
        {"s1", own + "/kept/s1", mounted() / "kept" / "s1", stored() / "kept" / "s1", false},
        {"s2", own + "/kept/s2", mounted() / "kept" / "s2", stored() / "kept" / "s2", true},
        {"s3", other + "/s3", other_mount / "s3", other_stored / "s3", false},
        {"s4", other + "/s4", other_mount / "s4", other_stored / "s4", true},
        {"s5", other + "/t5", other_mount / "t5", other_stored / "t5", false},
    };
    for (const auto& c : cases) {
        write_stored("cf/" + c.source + "/a.txt", "a of " + c.source);
        write_stored("cf/" + c.source + "/in/b.txt", "b of " + c.source);
        if (c.taken) {
            stdfs::create_directories(c.shown);
            ASSERT_TRUE(write_whole(c.shown / "old.txt", "old"));
            ASSERT_TRUE(eventually([&] { return read_whole(c.at / "old.txt") == "old"; }, std::chrono::seconds(60)));
        }
    }
    for (const auto& c : cases) {
        const std::string from = own + "/cf/" + c.source + "/";
        EXPECT_EQ(dav("COPY", from, destination(c.to + "/")), c.taken ? 204 : 201) << from;
        EXPECT_EQ(dav("DELETE", from), 204) << from;
        EXPECT_EQ(read_whole(c.shown / "a.txt"), "a of " + c.source) << c.to;
        EXPECT_EQ(read_whole(c.shown / "in" / "b.txt"), "b of " + c.source) << c.to;
        EXPECT_FALSE(stdfs::exists(c.shown / "old.txt")) << c.to;
    }
    for (const auto& c : cases) {
        EXPECT_TRUE(eventually([&] {
            return read_whole(c.at / "a.txt") == "a of " + c.source &&
                   read_whole(c.at / "in" / "b.txt") == "b of " + c.source && !stdfs::exists(c.at / "old.txt");
        }, std::chrono::seconds(60))) << c.at;
    }
    EXPECT_TRUE(eventually([&] { return hidden_below(stored()).empty() && hidden_below(other_stored).empty(); },
                           std::chrono::seconds(60)))
        << hidden_below(stored()) << hidden_below(other_stored);
}

// CopyFile onto names the destination holds is refused before anything is
// copied, naming the clashes; the destination's files stay as they were.
TEST_P(TreeChanges, CopyOntoATakenNameIsRefusedBeforeAnyCopy) {
    write_stored("src/a.txt", "new a");
    write_stored("src/free.txt", "free");
    write_stored("src/tree/in.txt", "new in");
    write_stored("dst/a.txt", "old a");
    write_stored("dst/tree/in.txt", "old in");
    const std::string request = "'{\"the_file_paths\": [\"" + tree() + "/src/a.txt\", \"" + tree() +
                                "/src/free.txt\", \"" + tree() + "/src/tree\"], \"dest_path\": \"" + tree() +
                                "/dst\"}'";
    const auto result = client("copy " + request);
    EXPECT_EQ(result.value("code", -1), 6) << result.dump();
    const std::string details = result.value("details", "");
    EXPECT_NE(details.find("a.txt"), std::string::npos) << details;
    EXPECT_NE(details.find("tree"), std::string::npos) << details;
    EXPECT_EQ(details.find("free.txt"), std::string::npos) << details;
    EXPECT_EQ(read_whole(stored() / "dst" / "a.txt"), "old a");
    EXPECT_EQ(read_whole(stored() / "dst" / "tree" / "in.txt"), "old in");
    EXPECT_FALSE(stdfs::exists(stored() / "dst" / "free.txt"));
}

// A MoveFile that replaces, or a RenameFile, whose client gives up after d
// ms, for a range of d: the change still ends whole, so the destination
// holds the old or the new bytes, the source is gone exactly when the new
// ones arrived, and nothing stays hidden.
TEST_P(TreeChanges, AChangeGivenUpHalfWayEndsWholeAndHidesNothing) {
    const int waits_ms[] = {0, 2, 5, 10, 20, 50, 100, 200};
    stdfs::create_directories(mounted() / "from");
    stdfs::create_directories(mounted() / "to");
    for (const int d : waits_ms) {
        const std::string name = "f" + std::to_string(d) + ".txt";
        ASSERT_TRUE(write_whole(mounted() / "from" / name, "new " + name));
        ASSERT_TRUE(write_whole(mounted() / "to" / name, "old " + name));
        ASSERT_TRUE(write_whole(mounted() / "to" / ("r" + name), "renamed " + name));
    }
    // Both stored before the clients start, so that the move meets them.
    for (const int d : waits_ms) {
        const std::string name = "f" + std::to_string(d) + ".txt";
        ASSERT_TRUE(eventually([&] { return read_whole(stored() / "to" / ("r" + name)) == "renamed " + name; },
                               std::chrono::seconds(60)));
        ASSERT_TRUE(eventually([&] { return read_whole(stored() / "from" / name) == "new " + name; },
                               std::chrono::seconds(60)));
    }
    for (const int d : waits_ms) {
        const std::string name = "f" + std::to_string(d) + ".txt";
        const std::string seconds = std::to_string(std::max(d, 1) / 1000.0);
        client("cancelled-move " + tree() + "/from/" + name + " " + tree() + "/to overwrite " + seconds);
        client("cancelled-rename " + tree() + "/to/r" + name + " s" + name + " " + seconds);
    }
    for (const int d : waits_ms) {
        const std::string name = "f" + std::to_string(d) + ".txt";
        const auto settled = [&] {
            const std::string there = read_whole(stored() / "to" / name);
            const bool source = stdfs::exists(stored() / "from" / name);
            const bool renamed = stdfs::exists(stored() / "to" / ("r" + name)) !=
                                 stdfs::exists(stored() / "to" / ("s" + name));
            return renamed && ((there == "new " + name && !source) || (there == "old " + name && source));
        };
        EXPECT_TRUE(eventually(settled, std::chrono::seconds(60)))
            << d << " ms: " << read_whole(stored() / "to" / name) << ", source "
            << stdfs::exists(stored() / "from" / name);
    }
    EXPECT_TRUE(eventually([&] { return hidden_below(stored()).empty(); }, std::chrono::seconds(60)))
        << hidden_below(stored());
    std::string shown;
    for (const auto& item : stdfs::directory_iterator(mounted() / "to")) {
        if (item.path().filename().string().starts_with(".tv-")) shown += item.path().filename().string() + " ";
    }
    EXPECT_EQ(shown, "");
}

INSTANTIATE_TEST_SUITE_P(Accounts, TreeChanges, ::testing::Values(DriveKind::Local, DriveKind::WebDav),
                         [](const auto& info) { return std::string(drive_kind_name(info.param)); });

}  // namespace
}  // namespace cloudapi::testing
