/*
 * Turns a folder of ZIP packages into a running updater process and reports the steps as statuses.
 * run_system_update downloads, waits for open files to close and calls install_update, which holds
 * the client's work lock while install_locked clears the old files, unpacks the packages, starts
 * the updater and waits for its exit. unzip_file does one package and undoes its own work when it
 * fails. Two relays turn the updater's output lines into statuses while the wait goes on. Slow
 * file-system work and the wait go through spawn_blocking, and their closures copy the paths they
 * use.
 */
#include "updates/update_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

#include "vfs/fh_table.hpp"
#include "kit/logging/logging.hpp"
#include "platform/child_process.hpp"
#include "transfers/status_watch.hpp"
#include "updates/update_download.hpp"
#include "kit/clock.hpp"
#include "kit/runtime.hpp"
#include "updates/log_target.hpp"

namespace cloudapi::updates {

using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::clock;
using kit::fail;
using kit::spawn;
using kit::spawn_blocking;
using transfers::UpdateStatus;
using transfers::send_status;
using vfs::OpenFile;
using vfs::fh_table;

namespace {

// libarchive's reason for its last failure; it sets none for some damaged
// archives.
std::string archive_reason(archive* reader) {
    const char* reason = archive_error_string(reader);
    return reason ? reason : "unreadable archive";
}

constexpr std::uint8_t kInstalling = 3;
constexpr std::uint8_t kCompleted = 4;
constexpr std::uint8_t kFailed = 5;
constexpr std::size_t kCopyBlock = 8 * 1024;

// The installation's status: each step replaces its message and state.
struct Progress {
    UpdateStatus status{std::nullopt, std::nullopt, kInstalling};

    void send(std::string message, std::uint8_t state) {
        status.message = std::move(message);
        status.state = state;
        send_status(status);
    }
};

// The stored name as a relative path that stays inside its destination.
std::optional<std::filesystem::path> safe_relative(std::string_view name) {
    // Both slashes count as separators whatever the platform, so "a\b//./c" becomes "a/b/c". A
    // ".." anywhere refuses the whole name, even "a/../b" that would stay inside, and so does a
    // colon or a NUL byte. A name with nothing left, such as "" or ".", gives nullopt too, because
    // the destination itself is no entry.
    if (name.empty() || name.starts_with('/') || name.starts_with('\\')) return std::nullopt;
    std::filesystem::path relative;
    std::size_t start = 0;
    // With "dir/" the start reaches 4, the size of the name: the loop runs once more, finds an
    // empty part and then ends with start at 5.
    while (start <= name.size()) {
        auto end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = name.size();
        const auto part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == ".." || part.find('\0') != std::string_view::npos || part.find(':') != std::string_view::npos) {
            return std::nullopt;
        }
        relative /= std::string(part);
    }
    if (relative.empty()) return std::nullopt;
    return relative;
}

VoidResult io_failure(const std::string& what, const std::error_code& ec) {
    return fail(ErrorKind::Io, what + ": " + ec.message());
}

// What one unpacking may write: at most kMaxUnpackedBytes and at most
// kMaxUnpackRatio times the archive's size, so that a small archive cannot
// fill the disk.
constexpr std::uint64_t kMaxUnpackedBytes = 1ULL << 30;
// A 1 MiB archive may unpack to 100 MiB; from about 10.3 MiB upwards the 1 GiB limit is the
// smaller one and decides.
constexpr std::uint64_t kMaxUnpackRatio = 100;

// Writes all of `data`, going on after a short write: the write that cannot
// go on reports why (ENOSPC for a full disk).
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t wrote = ::write(fd, data, size);
        if (wrote < 0) {
            // An interrupted write has written nothing, so the same bytes are tried again. Any
            // other failure leaves its reason in errno, which write_entry reads directly
            // afterwards.
            if (errno == EINTR) continue;
            return false;
        }
        data += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}

// `budget` is what the unpacking may still write; the entry's bytes count
// against it as they come.
VoidResult write_entry(archive* reader, const std::filesystem::path& target, mode_t mode, std::uint64_t& budget) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return io_failure("create " + target.parent_path().string(), ec);
    // A link left at the target must not redirect the write.
    if (std::filesystem::is_symlink(target, ec)) std::filesystem::remove(target, ec);
    // The file stays private to its owner while it is being written and gets the entry's own mode
    // only at the end. O_TRUNC lets a later package replace a file of the same name from an
    // earlier one, and O_NOFOLLOW makes the open fail if the target is still a link.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return io_failure("create " + target.string(), std::error_code(errno, std::generic_category()));
    std::vector<char> block(kCopyBlock);
    VoidResult result;
    for (;;) {
        const la_ssize_t got = archive_read_data(reader, block.data(), block.size());
        if (got < 0) {
            result = fail(ErrorKind::InvalidData, std::string("error reading ") + target.string() + " " +
                                                      archive_reason(reader));
            break;
        }
        if (got == 0) break;
        // The block is counted before it is written, so the limit is never passed, not even by
        // part of a block. With 5000 bytes left, a block of 8192 is refused whole.
        if (static_cast<std::uint64_t>(got) > budget) {
            result = fail(ErrorKind::InvalidData, "error reading " + target.string() +
                                                      " the archive unpacks to more than it may");
            break;
        }
        budget -= static_cast<std::uint64_t>(got);
        if (!write_all(fd, block.data(), static_cast<std::size_t>(got))) {
            result = io_failure("write " + target.string(), std::error_code(errno, std::generic_category()));
            break;
        }
    }
    // Only the permission bits of owner, group and others: no set-id bits.
    ::fchmod(fd, mode & 0777);
    // Closing can report a write error that came late, so its result counts. It runs on every path
    // out of the loop, but an earlier failure keeps its own reason.
    if (::close(fd) != 0 && result) {
        result = io_failure("write " + target.string(), std::error_code(errno, std::generic_category()));
    }
    return result;
}

// Removes what an unpacking that failed has made: its files, then the
// folders it made that are empty then, deepest first.
void remove_unpacked(const std::vector<std::filesystem::path>& files,
                     std::vector<std::filesystem::path> folders) {
    // Errors are ignored here, since the caller reports the failure that led to the clean-up. A
    // folder's path is always longer than that of its parent, so sorting by length puts "x/a/b"
    // before "x/a". The plain remove refuses a folder that still holds something, which keeps
    // files that this unpacking did not make.
    std::error_code ec;
    for (const auto& file : files) std::filesystem::remove(file, ec);
    std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
        return a.native().size() > b.native().size();
    });
    for (const auto& folder : folders) std::filesystem::remove(folder, ec);
}

// The folders from `destination` down to `folder` that do not exist yet.
void note_new_folders(const std::filesystem::path& destination, const std::filesystem::path& folder,
                      std::vector<std::filesystem::path>& folders) {
    // Walks upwards from `folder` and stops at the first one that exists, because its parents must
    // exist as well. With "u/a" present, "u/a/b/c" notes "u/a/b/c" and "u/a/b". It has to run
    // before create_directories, after which nothing would count as new. The has_relative_path
    // test ends the walk at the root, whose parent is itself.
    std::error_code ec;
    for (auto at = folder; at != destination && at.has_relative_path(); at = at.parent_path()) {
        if (std::filesystem::exists(at, ec)) break;
        folders.push_back(at);
    }
}

struct ArchiveCloser {
    void operator()(archive* reader) const { archive_read_free(reader); }
};

// Reads a child's output line by line until it ends.
struct ChildOutput {
    int fd = -1;
    std::string pending;

    // Hands out complete lines from `pending` first and reads only when it holds no newline, so
    // one read may serve several calls and a long line may take several reads. A "\r\n" ending
    // loses both characters.
    std::optional<std::string> next_line() {
        for (;;) {
            const auto end = pending.find('\n');
            if (end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line.ends_with('\r')) line.pop_back();
                return line;
            }
            char buffer[4096];
            const auto got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) {
                // At the end of the output a last line without a newline is still handed out. The
                // next call then finds `pending` empty, reads the end again and returns nullopt,
                // which stops the relay.
                if (pending.empty()) return std::nullopt;
                std::string line = std::move(pending);
                pending.clear();
                return line;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
        }
    }
};

// Owns `fd` and closes it when the output ends. The comparison is with the whole line: exactly
// this text is sent as completed, any other line as still installing.
void relay_stdout(int fd, Progress progress) {
    ChildOutput output{fd, {}};
    while (auto line = output.next_line()) {
        progress.send(*line, *line == "process will be killed" ? kCompleted : kInstalling);
    }
    ::close(fd);
}

// Owns `fd` like the relay above. A line on standard error is sent as failed but does not stop the
// installation, whose result comes from the updater's exit status alone.
void relay_stderr(int fd, Progress progress) {
    ChildOutput output{fd, {}};
    while (auto line = output.next_line()) {
        if (line->starts_with("No name")) continue;
        progress.send(*line, kFailed);
    }
    ::close(fd);
}

// The descriptors are the reading ends of the two pipes and are not closed by this struct: whoever
// takes it must close them, which install_locked leaves to the relays.
struct Started {
    platform::ChildProcess child;
    int out = -1;
    int err = -1;
};

// The updater with its standard output and error on pipes of their own and
// no other descriptor of this process: the port's listening sockets stay
// with this process, so a restarted service can bind the port while the
// updater still runs.
Result<Started> start_updater(const std::vector<std::string>& argv) {
    // `argv` must hold at least the program, which is taken from its front; the rest become the
    // arguments. On a failure every pipe end opened so far is closed before returning.
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return fail(ErrorKind::Io, "pipe");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return fail(ErrorKind::Io, "pipe");
    }
    platform::SpawnOptions options;
    options.program = argv[0];
    options.args.assign(argv.begin() + 1, argv.end());
    options.std_out = platform::StdStream::Descriptor;
    options.std_out_fd = out[1];
    options.std_err = platform::StdStream::Descriptor;
    options.std_err_fd = err[1];
    // This process must close its copies of the writing ends after the spawn, whether it worked or
    // not. If one stayed open here, the relays would never see the end of the output and would
    // block for good.
    auto child = platform::spawn_process(options);
    ::close(out[1]);
    ::close(err[1]);
    if (!child) {
        ::close(out[0]);
        ::close(err[0]);
        return fail(ErrorKind::Io, "start " + argv[0] + ": " + child.error().display());
    }
    return Started{std::move(*child), out[0], err[0]};
}

// "exit code: N" or "signal: N", and whether the updater ended well.
std::pair<std::string, bool> exit_text(const platform::ChildExit& end) {
    if (end.by_signal) return {"signal: " + std::to_string(end.number), false};
    return {"exit code: " + std::to_string(end.number), end.number == 0};
}

// Must run with the work lock held, as install_update does, because it deletes and refills a
// folder with a fixed name.
Task<VoidResult> install_locked(std::filesystem::path folder) {
    Progress progress;
    send_status(progress.status);
    const auto files = folder / kUpdateFilesFolder;
    progress.send("clearing old update files in " + files.string(), kInstalling);
    auto clear = [files]() -> std::error_code {
        std::error_code ec;
        std::filesystem::remove_all(files, ec);
        return ec;
    };
    // A folder that does not exist is no error for remove_all, so a first installation passes. The
    // clearing must come before the unpacking: an updater left from an earlier installation could
    // otherwise be found and started below.
    if (const auto ec = co_await spawn_blocking(std::move(clear))) {
        progress.send("error removing dir " + files.string() + " " + ec.message(), kFailed);
        co_return io_failure("remove " + files.string(), ec);
    }
    progress.send(files.string() + " was removed", kInstalling);

    auto list = [folder]() -> Result<std::vector<std::filesystem::path>> {
        std::error_code ec;
        std::vector<std::filesystem::path> packages;
        // Only the folder itself is listed, not its subfolders, and in no particular order. The
        // extension is compared exactly, so "a.ZIP" is passed over. Trouble with the type of one
        // entry goes into `kind` and does not end the listing.
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code kind;
            // Links are passed over: only files of the folder itself count.
            if (it->is_regular_file(kind) && !it->is_symlink(kind) && it->path().extension() == ".zip") {
                packages.push_back(it->path());
            }
        }
        // A folder that cannot be opened and a step that fails both end the loop with `ec` set, so
        // a list cut short is never taken for a full one.
        if (ec) return fail(ErrorKind::Io, ec.message());
        return packages;
    };
    auto packages = co_await spawn_blocking(std::move(list));
    if (!packages) {
        TV_ERROR(kTarget, "install_update error read dir {} {}", folder.string(), packages.error().display());
        progress.send("error read dir " + folder.string() + " " + packages.error().display(), kFailed);
        co_return fail(packages.error());
    }
    // The packages share one destination and are unpacked one after another. The first failure
    // ends the installation before anything is started; files from earlier packages stay until the
    // next installation clears them.
    for (const auto& package : *packages) {
        auto unzip = [package, files] { return unzip_file(package, files); };
        auto unpacked = co_await spawn_blocking(std::move(unzip));
        if (!unpacked) {
            const std::string text = "error unzip file " + package.string() + " " + unpacked.error().diagnostic();
            TV_ERROR(kTarget, "{}", text);
            progress.send(text, kFailed);
            co_return fail(unpacked.error());
        }
        progress.send("unzip file " + package.string(), kInstalling);
    }

    std::error_code ec;
    // The link names the program file that is running, however it was started; the updater is
    // given this path and the folder that holds it.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        progress.send("the running program cannot be found: " + ec.message(), kFailed);
        co_return io_failure("read /proc/self/exe", ec);
    }
    const auto updater = files / kUpdaterName;
    auto exists = [updater] {
        std::error_code ignored;
        return std::filesystem::is_regular_file(updater, ignored);
    };
    const bool found = co_await spawn_blocking(std::move(exists));
    // This is also where a folder without any package ends up: nothing was unpacked, so there is
    // no updater.
    if (!found) {
        TV_ERROR(kTarget, "update program {} not found", updater.string());
        progress.send("update program " + updater.string() + " not found", kFailed);
        co_return fail(ErrorKind::GeneralFailure, updater.string() + " not found");
    }
    // The order is the updater, the running program, its folder, the unpacked files and this
    // process's id. The supervisor's id is optional and comes last, so leaving it out moves no
    // other argument.
    std::vector<std::string> argv{updater.string(), executable.string(), executable.parent_path().string(),
                                  files.string(), std::to_string(::getpid())};
    if (const auto supervisor = supervisor_process_id()) argv.push_back(std::to_string(*supervisor));
    std::string command = "update_program exists now call";
    // The joined text is only printed. The updater receives `argv` as separate strings, so a space
    // in a path does not split an argument.
    for (const auto& arg : argv) command += " " + arg;
    std::cout << "update with command " << command << std::endl;

    auto started = start_updater(argv);
    if (!started) {
        progress.send(started.error().display(), kFailed);
        co_return fail(started.error());
    }
    auto out_relay = [fd = started->out, progress] { relay_stdout(fd, progress); };
    auto err_relay = [fd = started->err, progress] { relay_stderr(fd, progress); };
    // The relays have to be reading before the wait begins: a pipe nobody empties fills up, the
    // updater would block on its next write, and its exit would never come.
    spawn(spawn_blocking(std::move(out_relay)));
    spawn(spawn_blocking(std::move(err_relay)));
    // The closure on the blocking thread holds a share of the child, so the object lives for as
    // long as the wait uses it.
    auto child = std::make_shared<platform::ChildProcess>(std::move(started->child));
    auto wait = [child] { return platform::wait_for_exit_blocking(*child); };
    auto status = co_await spawn_blocking(std::move(wait));
    if (!status) co_return fail(status.error());
    const auto [text, ok] = exit_text(*status);
    TV_INFO(kTarget, "Update process exited with status: {}", text);
    if (!ok) {
        // An updater that failed has not replaced anything: say so.
        progress.send("update program failed: " + text, kFailed);
        co_return fail(ErrorKind::GeneralFailure, "update program failed: " + text);
    }
    progress.send(text, kCompleted);
    co_return VoidResult{};
}

}  // namespace

namespace {

VoidResult unzip_into(archive* reader, const std::filesystem::path& archive_path,
                      const std::filesystem::path& destination, std::uint64_t budget,
                      std::vector<std::filesystem::path>& files, std::vector<std::filesystem::path>& folders) {
    std::error_code ec;
    // Giving the parent as the limit lets the destination itself be noted when it is new, so a
    // failed first package removes it again. For a later package it already exists and is left in
    // place.
    note_new_folders(destination.parent_path(), destination, folders);
    std::filesystem::create_directories(destination, ec);
    if (ec) return io_failure("create " + destination.string(), ec);
    archive_entry* entry = nullptr;
    for (;;) {
        const int next = archive_read_next_header(reader, &entry);
        if (next == ARCHIVE_EOF) break;
        // A warning from libarchive still yields a usable entry and is accepted; only results
        // worse than ARCHIVE_WARN end the unpacking.
        if (next < ARCHIVE_WARN) {
            return fail(ErrorKind::InvalidData, "error opening zip file " + archive_path.string() + " " +
                                                    archive_reason(reader));
        }
        const char* name = archive_entry_pathname(entry);
        const auto relative = safe_relative(name ? name : "");
        // An entry without a name was turned into "" and is skipped here, so `name` is not null in
        // the code below.
        if (!relative) continue;
        const auto target = destination / *relative;
        const auto type = archive_entry_filetype(entry);
        // A name ending in a slash makes a folder even when the entry's type does not say so.
        if (type == AE_IFDIR || std::string_view(name).ends_with('/')) {
            note_new_folders(destination, target, folders);
            std::filesystem::create_directories(target, ec);
            if (ec) return io_failure("create " + target.string(), ec);
            continue;
        }
        // Links, devices and the like are not unpacked.
        if (type != AE_IFREG) continue;
        const mode_t mode = archive_entry_perm(entry) ? archive_entry_perm(entry) : 0644;
        note_new_folders(destination, target.parent_path(), folders);
        // Noted before the write, so that a file left half written by a failure is removed too.
        files.push_back(target);
        // `budget` goes by reference and shrinks from entry to entry: the limit is for the archive
        // as a whole, not for each file.
        if (auto written = write_entry(reader, target, mode, budget); !written) return written;
    }
    return {};
}

}  // namespace

VoidResult unzip_file(const std::filesystem::path& archive_path, const std::filesystem::path& destination) {
    // The reader is freed on every return through ArchiveCloser. Only the ZIP format is enabled,
    // so an archive of another format fails as invalid data.
    std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
    archive_read_support_format_zip(reader.get());
    archive_read_support_filter_all(reader.get());
    std::error_code ec;
    if (!std::filesystem::is_regular_file(archive_path, ec)) {
        return fail(ErrorKind::Io, "open " + archive_path.string());
    }
    const std::uint64_t archive_size = std::filesystem::file_size(archive_path, ec);
    if (ec) return io_failure("open " + archive_path.string(), ec);
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        return fail(ErrorKind::InvalidData, "error opening zip file " + archive_path.string() + " " +
                                                archive_reason(reader.get()));
    }
    const std::uint64_t budget = std::min(kMaxUnpackedBytes, archive_size * kMaxUnpackRatio);
    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> folders;
    // Both lists are filled through references, so they name what was made even when the unpacking
    // stops halfway.
    auto unpacked = unzip_into(reader.get(), archive_path, destination, budget, files, folders);
    if (!unpacked) remove_unpacked(files, std::move(folders));
    return unpacked;
}

// The kernel ends each argument with a NUL byte, so reading up to NUL gives them one by one. There
// must be three, the program included, and the third must be a decimal number that fits 32 bits:
// "123" and "+123" give 123, while "+", "12x" and "-5" give none.
std::optional<std::uint32_t> supervisor_process_id() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    if (args.size() != 3) return std::nullopt;
    std::string_view text = args[2];
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint32_t id = 0;
    const auto [end, parse] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || parse != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

Task<VoidResult> install_update(UpdateClient& client, std::filesystem::path folder) {
    // The guard lives in this coroutine's frame, so the inner task is awaited here: the lock is
    // released only after the installation has ended.
    auto guard = co_await client.work_lock().lock();
    co_return co_await install_locked(std::move(folder));
}

Result<std::filesystem::path> checked_install_folder(const UpdateClient& client, const std::string& requested) {
    std::error_code ec;
    const auto root = std::filesystem::weakly_canonical(client.update_dir(), ec);
    if (ec) return fail(ErrorKind::InvalidInput, "updates folder unavailable: " + ec.message());
    const auto folder = std::filesystem::weakly_canonical(std::filesystem::path(requested), ec);
    if (ec || requested.empty()) return fail(ErrorKind::InvalidInput, "invalid update folder: " + requested);
    // The paths are compared part by part, after links and ".." are resolved. With the root
    // "/srv/up", "/srv/up/v1" is accepted, but "/srv/up2" is not, though its text starts the same
    // way. The root itself passes.
    const auto differs = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
    if (differs.first != root.end()) {
        return fail(ErrorKind::InvalidInput, "update folder outside " + root.string() + ": " + requested);
    }
    return folder;
}

Task<VoidResult> run_system_update(UpdateClient& client, bool force) {
    auto downloaded = co_await download_latest_update(client);
    if (!downloaded) co_return fail(downloaded.error());
    // Checks every ten seconds without a time limit: a file closed after 12 seconds lets the
    // installation start at the check after 20. Open folders and rows without an entry do not hold
    // it up. The work lock is not taken here for the wait; install_update takes it afterwards.
    while (!force) {
        std::size_t open_files = 0;
        fh_table().for_each([&open_files](std::uint64_t, const OpenFile& row) {
            if (row.entry && row.entry->is_file()) ++open_files;
        });
        if (open_files == 0) break;
        co_await clock().sleep(std::chrono::seconds(10));
    }
    co_return co_await install_update(client, client.update_dir());
}

}  // namespace cloudapi::updates
