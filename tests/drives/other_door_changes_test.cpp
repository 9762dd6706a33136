// A change made through /dav or the API is seen by the drive the moment
// its caller has the answer: the drive's kernel holds no name or attribute
// the change made stale, so a program on the drive that acts right after
// (a new file at a name just moved away, a folder made again, a stat of a
// deleted file) finds the tree as the change left it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "served_drives.hpp"
#include "support/eventually.hpp"
#include "support/shell_command.hpp"

namespace cloudapi::testing {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path kCheckoutOfDoorTest =
    stdfs::absolute(stdfs::path(__FILE__).parent_path().parent_path().parent_path()).lexically_normal();

class OtherDoorChanges : public ::testing::TestWithParam<DriveKind> {
protected:
    void SetUp() override {
        if (!fuse_available()) GTEST_SKIP() << "no FUSE here";
    }
};

// The other front doors of one account of the served drives.
class Doors {
public:
    Doors(const ServedDrives& drives, DriveKind kind)
        : drives_(drives), account_(kind == DriveKind::Local ? "local" : "dav") {
        std::ifstream token_file(drives.home() / "device_token.txt");
        std::getline(token_file, token_);
    }

    // A /dav request on a path of the account: its HTTP status.
    int dav(const std::string& method, const std::string& relative, const std::string& destination = {}) const {
        std::string command = "curl -s -g -o /dev/null -w '%{http_code}' -u 'user:" + token_ + "' -X " + method;
        if (!destination.empty()) command += " -H " + shell_quoted("Destination: " + url(destination));
        const auto result = shell(command + " " + shell_quoted(url(relative)));
        return result.status == 0 ? std::atoi(result.out.c_str()) : -1;
    }

    // An API call naming a path of the account ("%" stands for its folder);
    // whether it answered success.
    bool api(const std::string& method, std::string request) const {
        for (auto at = request.find('%'); at != std::string::npos; at = request.find('%'))
            request.replace(at, 1, "/" + account_);
        const auto result = shell("TAVRIN_HOME=" + shell_quoted(drives_.home()) + " /usr/bin/python3 " +
                                  shell_quoted(kCheckoutOfDoorTest / "scripts/tavrin-api") + " " + method + " " +
                                  shell_quoted(request) + " 2>&1");
        const bool answered = result.status == 0 && result.out.find("\"success\": true") != std::string::npos;
        if (!answered) ADD_FAILURE() << method << " " << request << ": " << result.out;
        return answered;
    }

    // Whether the upload queue holds nothing: every file written so far is
    // at its storage with its upload ended.
    bool uploads_ended() const {
        const auto result = shell("TAVRIN_HOME=" + shell_quoted(drives_.home()) + " /usr/bin/python3 " +
                                  shell_quoted(kCheckoutOfDoorTest / "scripts/tavrin-api") +
                                  " GetUploadFileCount 2>&1");
        if (result.status != 0) return false;
        const auto reply = nlohmann::json::parse(result.out, nullptr, false);
        return reply.is_number_unsigned() && reply.get<unsigned>() == 0;
    }

private:
    std::string url(const std::string& relative) const {
        return "http://127.0.0.1:" + std::to_string(drives_.port()) + "/dav/" + account_ + "/" + relative;
    }

    const ServedDrives& drives_;
    std::string account_;
    std::string token_;
};

bool exists_on_drive(const stdfs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

struct DoorCase {
    const char* what;
    // Made through the drive first, and looked at there, so that the
    // drive's kernel holds its name and attributes.
    const char* made;
    bool folder;
    // The change through the other door; true when it answered success.
    std::function<bool(const Doors&)> change;
    // What the drive does at once, and what it must find.
    std::function<void(const stdfs::path& root)> then;
};

TEST_P(OtherDoorChanges, TheDriveSeesAChangeMadeThroughDavOrTheApiAtOnce) {
    const DoorCase cases[] = {
        {"a /dav MOVE, then a new file at the old name", "b/x.txt", false,
         [](const Doors& doors) { return doors.dav("MOVE", "b/x.txt", "b/y.txt") == 201; },
         [](const stdfs::path& root) {
             EXPECT_TRUE(write_whole(root / "b/x.txt", "two\n")) << std::strerror(errno);
             EXPECT_EQ(read_whole(root / "b/x.txt"), "two\n");
             EXPECT_EQ(read_whole(root / "b/y.txt"), "first\n");
         }},
        {"a /dav DELETE, then a new file of the name", "b/d.txt", false,
         [](const Doors& doors) { return doors.dav("DELETE", "b/d.txt") == 204; },
         [](const stdfs::path& root) {
             EXPECT_TRUE(write_whole(root / "b/d.txt", "again\n")) << std::strerror(errno);
             EXPECT_EQ(read_whole(root / "b/d.txt"), "again\n");
         }},
        {"a /dav MOVE of a folder, then the folder made again", "b/sub", true,
         [](const Doors& doors) { return doors.dav("MOVE", "b/sub/", "b/moved/") == 201; },
         [](const stdfs::path& root) {
             std::error_code made;
             EXPECT_TRUE(stdfs::create_directory(root / "b/sub", made)) << made.message();
             EXPECT_TRUE(stdfs::is_directory(root / "b/moved"));
         }},
        {"an API RenameFile, then a new file at the old name", "b/r.txt", false,
         [](const Doors& doors) { return doors.api("RenameFile", R"({"the_file_path": "%/b/r.txt", "new_name": "s.txt"})"); },
         [](const stdfs::path& root) {
             EXPECT_TRUE(write_whole(root / "b/r.txt", "new\n")) << std::strerror(errno);
             EXPECT_EQ(read_whole(root / "b/s.txt"), "first\n");
         }},
        {"an API DeleteFile, then a stat of the name", "b/gone.txt", false,
         [](const Doors& doors) { return doors.api("DeleteFile", R"({"path": "%/b/gone.txt"})"); },
         [](const stdfs::path& root) { EXPECT_FALSE(exists_on_drive(root / "b/gone.txt")); }},
    };
    ServedDrives drives("other-doors", {.upload_delay_secs = 0, .temp_folder = {}, .local_root = {}});
    ASSERT_TRUE(drives.start());
    const stdfs::path root = drives.mount(GetParam());
    const Doors doors(drives, GetParam());
    ASSERT_TRUE(stdfs::create_directory(root / "b"));
    for (int round = 0; round < 3; ++round) {
        for (const DoorCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
            const stdfs::path made = root / c.made;
            if (c.folder) {
                ASSERT_TRUE(stdfs::create_directory(made));
            } else {
                ASSERT_TRUE(write_whole(made, "first\n"));
            }
            ASSERT_TRUE(exists_on_drive(made));
            ASSERT_TRUE(c.change(doors));
            c.then(root);
        }
        // The next round starts from an empty folder.
        std::error_code cleared;
        for (const auto& child : stdfs::directory_iterator(root / "b")) stdfs::remove_all(child.path(), cleared);
        ASSERT_TRUE(stdfs::is_empty(root / "b"));
    }
    EXPECT_EQ(drives.stop(), 0);
}

// What a descriptor open on `fd` reads from `offset` to its end.
std::string read_to_end(int fd, off_t offset) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n <= 0) return n == 0 ? out : out + "(read failed: " + std::strerror(errno) + ")";
        out.append(buffer, static_cast<std::size_t>(n));
        offset += n;
    }
}

// What a new open of the path reads, or why it could not.
std::string read_opened(const stdfs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return std::string("(open failed: ") + std::strerror(errno) + ")";
    std::string out = read_to_end(fd, 0);
    ::close(fd);
    return out;
}

struct ReplaceCase {
    const char* what;
    // Where the new file is made (relative to the account's root).
    const char* source;
    // Puts the source in place of "b/open.txt" through one front door;
    // true when it answered success.
    std::function<bool(const Doors&, const stdfs::path& root)> replace;
    // The source is written through the drive just before, its upload
    // still to come, rather than settled at its storage.
    bool just_written = false;
};

// A file replaced while a program holds it open on the drive, through each
// front door: the descriptor keeps reading the file it opened, whole, and
// the name shows the file that took it at once: stat finds it with its
// size and an open reads its bytes.
TEST_P(OtherDoorChanges, AFileReplacedWhileOpenOnTheDriveShowsTheNewFileAtItsName) {
    const ReplaceCase cases[] = {
        {"a rename(2) on the drive", "b/new.txt",
         [](const Doors&, const stdfs::path& root) {
             return ::rename((root / "b/new.txt").c_str(), (root / "b/open.txt").c_str()) == 0;
         }},
        {"a /dav MOVE with Overwrite: T within the folder", "b/new.txt",
         [](const Doors& doors, const stdfs::path&) { return doors.dav("MOVE", "b/new.txt", "b/open.txt") == 204; }},
        {"a /dav MOVE with Overwrite: T from another folder", "c/open.txt",
         [](const Doors& doors, const stdfs::path&) { return doors.dav("MOVE", "c/open.txt", "b/open.txt") == 204; }},
        {"an API RenameFile over the name", "b/new.txt",
         [](const Doors& doors, const stdfs::path&) {
             return doors.api("RenameFile", R"({"the_file_path": "%/b/new.txt", "new_name": "open.txt"})");
         }},
        {"an API MoveFile with Overwrite", "c/open.txt",
         [](const Doors& doors, const stdfs::path&) {
             return doors.api("MoveFile",
                              R"({"the_file_paths": ["%/c/open.txt"], "dest_path": "%/b", "conflict_policy": "Overwrite"})");
         }},
        {"a /dav MOVE with Overwrite: T of a file just written on the drive", "b/fresh.txt",
         [](const Doors& doors, const stdfs::path&) { return doors.dav("MOVE", "b/fresh.txt", "b/open.txt") == 204; },
         true},
    };
    ServedDrives drives("replaced-open", {.upload_delay_secs = 0, .temp_folder = {}, .local_root = {}});
    ASSERT_TRUE(drives.start());
    const stdfs::path root = drives.mount(GetParam());
    const stdfs::path stored = drives.storage(GetParam());
    const Doors doors(drives, GetParam());
    ASSERT_TRUE(stdfs::create_directory(root / "b"));
    ASSERT_TRUE(stdfs::create_directory(root / "c"));
    int round = 0;
    for (const ReplaceCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string old_content;
        std::string new_content;
        for (int i = 0; old_content.size() < 300000; ++i) old_content += "old line " + std::to_string(i) + "\n";
        for (int i = 0; new_content.size() < 100000; ++i)
            new_content += "new " + std::to_string(round) + " line " + std::to_string(i) + "\n";
        ++round;
        ASSERT_TRUE(write_whole(root / "b/open.txt", old_content));
        if (!c.just_written) {
            ASSERT_TRUE(write_whole(root / c.source, new_content));
        }
        // At the storage with their uploads ended, as files a program opens
        // usually are.
        ASSERT_TRUE(eventually([&] {
            return read_whole(stored / "b/open.txt") == old_content &&
                   (c.just_written || read_whole(stored / c.source) == new_content) && doors.uploads_ended();
        }, std::chrono::seconds(60)));
        const int fd = ::open((root / "b/open.txt").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        char start[1000];
        ASSERT_EQ(::read(fd, start, sizeof start), static_cast<ssize_t>(sizeof start));
        if (c.just_written) {
            ASSERT_TRUE(write_whole(root / c.source, new_content));
        }

        EXPECT_TRUE(c.replace(doors, root));
        // Read by the service, not from what the kernel read ahead of the
        // first read: a loaded machine drops those pages at any time.
        EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
        struct stat opened {};
        EXPECT_EQ(::fstat(fd, &opened), 0);
        EXPECT_EQ(opened.st_size, static_cast<off_t>(old_content.size()));
        struct stat st {};
        EXPECT_EQ(::stat((root / "b/open.txt").c_str(), &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_size, static_cast<off_t>(new_content.size()));
        const std::string fresh = read_opened(root / "b/open.txt");
        EXPECT_TRUE(fresh == new_content) << "a new open reads " << fresh.size() << " other bytes: "
                                          << fresh.substr(0, 80);
        EXPECT_FALSE(exists_on_drive(root / c.source));
        const std::string kept = std::string(start, sizeof start) + read_to_end(fd, sizeof start);
        EXPECT_TRUE(kept == old_content) << "the descriptor reads another file: " << kept.size() << " bytes, "
                                         << kept.substr(1000, 40) << " ... " << kept.substr(kept.size() - 40);
        ::close(fd);
        // Once the descriptor is gone, the name still shows the new file.
        EXPECT_EQ(::stat((root / "b/open.txt").c_str(), &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_size, static_cast<off_t>(new_content.size()));
        const std::string again = read_opened(root / "b/open.txt");
        EXPECT_TRUE(again == new_content) << "an open after the close reads " << again.size() << " other bytes: "
                                          << again.substr(0, 80);
        EXPECT_TRUE(eventually([&] { return read_whole(stored / "b/open.txt") == new_content; },
                               std::chrono::seconds(60)));
        // What was kept for the descriptor goes with it.
        EXPECT_TRUE(eventually([&] { return regular_files_below(drives.temp_folder()).empty(); },
                               std::chrono::seconds(60)))
            << regular_files_below(drives.temp_folder());
    }
    EXPECT_EQ(drives.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Accounts, OtherDoorChanges, ::testing::Values(DriveKind::Local, DriveKind::WebDav),
                         [](const auto& info) { return std::string(drive_kind_name(info.param)); });

}  // namespace
}  // namespace cloudapi::testing
