/*
 * Runs the real executable over a prepared data folder and drives files through it from outside.
 * The constructor writes the account and settings, start launches the process, and dav or the
 * mount path then reach it. check_served_cloud wraps each route in a Way, so that check_way can
 * run one sequence of file operations over both. Each change is made through the service and then
 * looked for in the fake's tree, by polling, because uploads arrive later than the call that
 * caused them.
 */
#include "support/served_cloud.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "support/served_account.hpp"
#include "support/shell_command.hpp"
#include "support/text_files.hpp"

namespace cloudapi::testing {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// Bytes that differ from one offset and one seed to the next, so a part
// sent twice or in the wrong place shows.
std::string varied_bytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    // A xorshift generator: each round mixes the 32-bit state and its low byte is the output. A
    // zero state would stay zero, so the seed is mixed into a nonzero constant. The multiplier is
    // odd, so different seeds give different starting states, and one seed gives the same bytes
    // each time.
    std::uint32_t x = 2463534242u ^ (seed * 2654435761u);
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// Waits up to two minutes for `done` (uploads go through the queue).
template <class Fn>
bool within_two_minutes(Fn done) {
    // 1200 rounds of 100 ms make 120 s, plus whatever time `done` itself takes; the call after the
    // loop gives the last sleep its check.
    for (int i = 0; i < 1200; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// An empty folder adds no slash: "" and "a.bin" give "a.bin", "docs" and "a.bin" give
// "docs/a.bin". A leading slash would make MountWay's `root_ / path` drop the root.
std::string joined(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// One way into the account: over "/dav" or through the mount.
class Way {
public:
    virtual ~Way() = default;
    virtual std::string read(const std::string& path) = 0;
    virtual bool write(const std::string& path, const fs::path& source) = 0;
    virtual bool rename(const std::string& from, const std::string& to) = 0;
    virtual bool remove(const std::string& path) = 0;
};

// Turns each operation into one WebDAV request. PUT and MOVE may answer 201 for a new target or
// 204 for a replaced one, so both count as success.
class DavWay : public Way {
public:
    explicit DavWay(ServedCloud& served) : served_(served) {}
    std::string read(const std::string& path) override {
        const fs::path out = served_.home() / "dav-read.out";
        // Removes the previous download, so a request that writes no body yields an empty string
        // and not the earlier file's content.
        fs::remove(out);
        const int status = served_.dav({"GET", path, std::nullopt, out, std::nullopt});
        EXPECT_EQ(status, 200) << path;
        return fs::exists(out) ? read_file(out) : std::string();
    }
    bool write(const std::string& path, const fs::path& source) override {
        const int status = served_.dav({"PUT", path, source, std::nullopt, std::nullopt});
        return status == 201 || status == 204;
    }
    bool rename(const std::string& from, const std::string& to) override {
        const int status = served_.dav({"MOVE", from, std::nullopt, std::nullopt, to});
        return status == 201 || status == 204;
    }
    bool remove(const std::string& path) override {
        return served_.dav({"DELETE", path, std::nullopt, std::nullopt, std::nullopt}) == 204;
    }

private:
    ServedCloud& served_;
};

// Uses the mounted folder as ordinary programs do: cp, mv and rm run as child processes, and only
// exit status 0 counts as success, so a command that timed out is a failure.
class MountWay : public Way {
public:
    explicit MountWay(fs::path root) : root_(std::move(root)) {}
    std::string read(const std::string& path) override { return read_file(root_ / path); }
    bool write(const std::string& path, const fs::path& source) override {
        return shell_with_timeout("cp " + shell_quoted(source) + " " + shell_quoted(root_ / path)).first == 0;
    }
    bool rename(const std::string& from, const std::string& to) override {
        return shell_with_timeout("mv " + shell_quoted(root_ / from) + " " + shell_quoted(root_ / to)).first == 0;
    }
    bool remove(const std::string& path) override {
        return shell_with_timeout("rm " + shell_quoted(root_ / path)).first == 0;
    }

private:
    fs::path root_;
};

// Percent-encoded but for the unreserved characters and "/".
std::string url_path(const std::string& path) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned: a negative char would be invalid for isalnum and would index kHex
    // out of range. A space (0x20) becomes "%20", and the UTF-8 bytes C3 A9 become "%C3%A9".
    for (const unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// A way whose paths are below `space`, a folder of the account.
class WayInSpace : public Way {
public:
    WayInSpace(Way& way, std::string space) : way_(way), space_(std::move(space)) {}
    std::string read(const std::string& path) override { return way_.read(joined(space_, path)); }
    bool write(const std::string& path, const fs::path& source) override {
        return way_.write(joined(space_, path), source);
    }
    bool rename(const std::string& from, const std::string& to) override {
        return way_.rename(joined(space_, from), joined(space_, to));
    }
    bool remove(const std::string& path) override { return way_.remove(joined(space_, path)); }

private:
    Way& way_;
    std::string space_;
};

// Each step works on the file the previous one left, so a failed operation ends the sequence with
// ASSERT, while wrong content is only recorded and the rest goes on. `way` adds `space` to its
// paths; the tree's paths are already below it, so both take the same names.
void check_way(ServedCloud& served, Way& way_of_account, const std::string& prefix, const CloudTree& tree,
               const std::string& space, const std::string& existing, const std::string& content,
               const std::string& folder, std::uint64_t written_size) {
    SCOPED_TRACE(prefix);
    WayInSpace way(way_of_account, space);
    const std::string read = way.read(existing);
    EXPECT_TRUE(read == content) << existing << ": " << read.size() << " of " << content.size() << " bytes";

    // The first letter is the seed: 'd' gives 100 and 'm' gives 109, so the two routes write
    // different content and cannot pass on each other's files.
    const std::string written = varied_bytes(written_size, static_cast<unsigned>(prefix[0]));
    const fs::path source = served.home() / (prefix + "-source.bin");
    write_file(source, written);
    const std::string created = prefix + "-new.bin";
    ASSERT_TRUE(way.write(created, source)) << served.output();
    EXPECT_TRUE(within_two_minutes([&] { return tree.content(created) == written; })) << created << served.output();

    const std::string renamed = prefix + "-renamed.bin";
    ASSERT_TRUE(way.rename(created, renamed)) << served.output();
    // The old name must be gone as well, so a copy left behind does not count as a rename.
    EXPECT_TRUE(within_two_minutes([&] { return tree.content(renamed) == written && !tree.content(created); }))
        << renamed << served.output();

    const std::string moved = joined(folder, renamed);
    ASSERT_TRUE(way.rename(renamed, moved)) << served.output();
    EXPECT_TRUE(within_two_minutes([&] { return tree.content(moved) == written && !tree.content(renamed); }))
        << moved << served.output();

    // An overwrite leaves one file of that name with the new content, and
    // nothing under the temporary name the upload went up with.
    const std::string replaced = varied_bytes(3 * MiB + 5, static_cast<unsigned>(prefix[0]) + 100);
    write_file(source, replaced);
    ASSERT_TRUE(way.write(moved, source)) << served.output();
    auto one_file = [&] {
        const auto names = tree.file_names(folder);
        return std::count(names.begin(), names.end(), renamed) == 1 && tree.content(moved) == replaced;
    };
    EXPECT_TRUE(within_two_minutes(one_file)) << moved << served.output();
    for (const auto& name : tree.file_names(folder)) {
        // Flags names of 40 characters whose first dash is at index 8, the shape of a 36-character
        // UUID with a four-character suffix. "dav-renamed.bin" has 15 characters and passes.
        EXPECT_TRUE(name.size() != 36 + 4 || name.find('-') != 8) << "left under a temporary name: " << name;
    }
    const std::string reread = way.read(moved);
    EXPECT_TRUE(reread == replaced) << moved << ": " << reread.size() << " of " << replaced.size() << " bytes"
                                    << served.output();

    ASSERT_TRUE(way.remove(moved)) << served.output();
    EXPECT_TRUE(within_two_minutes([&] { return !tree.content(moved); })) << moved;
}

}  // namespace

// Needs TAVRIN_HOME to be set, and `folder` to begin with a slash, which substr(1) drops for the
// mount's name: "/pan" becomes "pan". Files of an earlier run under the same name are deleted
// first. The config stream is flushed when the constructor ends, so the file is complete before
// start can be called.
ServedCloud::ServedCloud(const std::string& name, vfs::provider::SharedProvider account, std::string folder)
    : home_(fs::path(std::getenv("TAVRIN_HOME")) / name), folder_(std::move(folder)), port_(free_tcp_port()) {
    fs::remove_all(home_);
    fs::create_directories(home_);
    save_accounts(home_, {{std::move(account), folder_}});
    std::ofstream config(home_ / "config.toml");
    config << "[webconfig]\nhttp_port = " << port_ << "\n";
    if (fuse_usable()) {
        // The mount point lies beside the data folder, not inside it.
        mount_ = std::make_unique<MountDir>(home_.parent_path() / (name + "-mnt"));
        config << "\n[[mount_points]]\nname = \"" << folder_.substr(1) << "\"\nsource_path = \"" << folder_
               << "\"\nmount_point = \"" << mount_->str() << "\"\nread_only = false\n"
               << "uid = 0\ngid = 0\npermission = \"\"\nlocal_mount = true\nauto_mount = true\n";
    }
    std::ofstream(home_ / "systemsettings.json")
        << R"({"dir_cache_ttl_secs": 60, "max_preprocess_tasks": 4, "max_process_tasks": 4, "upload_delay_secs": 0})";
}

// Reached with a process only when stop was not called, for example after a failed assertion.
// Waiting after SIGKILL ensures it has ended before the members go; `run_` is declared last, so it
// is destroyed before `mount_`.
ServedCloud::~ServedCloud() {
    if (run_) {
        run_->signal(SIGKILL);
        (void)run_->wait_exit();
    }
}

void ServedCloud::start() {
    run_ = std::make_unique<ExecutableRun>(home_, std::vector<std::string>{"Start-Service", "1"});
    ASSERT_TRUE(run_->wait_for_output("system initialized!")) << run_->output();
    if (mount_) {
        // The start-up line alone does not show that the mount is there, so the kernel's table is
        // polled as well.
        ASSERT_TRUE(within_two_minutes([&] { return mounted(mount_->path()); })) << run_->output();
    }
}

// Needs a started process. Resetting `run_` leaves the destructor nothing to kill, and output() is
// empty from then on, so read it before stopping.
int ServedCloud::stop() {
    run_->signal(SIGTERM);
    const int code = run_->wait_exit();
    run_.reset();
    return code;
}

// The body goes to a file or /dev/null, which leaves only the status code from -w on standard
// output. HTTP errors such as 404 still return their status, since curl exits with 0 for them; -1
// means curl itself failed or timed out. -g keeps brackets and braces in the URL literal.
int ServedCloud::dav(const DavRequest& request) const {
    std::ifstream token_file(home_ / "device_token.txt");
    std::string token;
    std::getline(token_file, token);
    const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/dav" + folder_ + "/";
    std::string command = "curl -s -g -o " + shell_quoted(request.download.value_or("/dev/null")) +
                          " -w '%{http_code}' -u " + shell_quoted("user:" + token) + " -X " + request.method;
    if (request.upload) command += " -T " + shell_quoted(*request.upload);
    if (request.destination) {
        command += " -H " + shell_quoted("Destination: " + base + url_path(*request.destination));
    }
    command += " " + shell_quoted(base + url_path(request.path));
    const auto [code, out] = shell_with_timeout(command);
    if (code != 0) return -1;
    return std::atoi(out.c_str());
}

std::optional<fs::path> ServedCloud::mount_path() const {
    if (!mount_) return std::nullopt;
    return mount_->path();
}

const std::string& ServedCloud::output() const {
    // Gives the returned reference something to refer to when no process is held.
    static const std::string none;
    return run_ ? run_->output() : none;
}

void check_served_cloud(ServedCloud& served, const CloudTree& tree, const std::string& space,
                        const std::string& existing, const std::string& content, const std::string& folder,
                        std::uint64_t written_size) {
    DavWay dav(served);
    check_way(served, dav, "dav", tree, space, existing, content, folder, written_size);
    // Without a mount only the "/dav" checks run, and the test does not fail for it.
    if (const auto mount = served.mount_path()) {
        MountWay through_mount(*mount);
        check_way(served, through_mount, "mnt", tree, space, existing, content, folder, written_size);
    }
}

}  // namespace cloudapi::testing
