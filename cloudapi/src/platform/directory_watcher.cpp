#include "platform/directory_watcher.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace cloudapi::platform {

using kit::ErrorKind;
using kit::Result;
using kit::fail;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MODIFY | IN_CLOSE_WRITE |
                                IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_ONLYDIR;

struct Pending {
    DirectoryEvent event;
    // The path whose quiet time decides when the event leaves.
    std::filesystem::path key;
};

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

struct DirectoryWatcher::State {
    int inotify = -1;
    int wake = -1;
    std::chrono::milliseconds timeout{};
    std::chrono::milliseconds tick{};
    Sink sink;
    std::unordered_map<int, std::filesystem::path> folders;
    std::vector<Pending> pending;
    std::map<std::filesystem::path, Clock::time_point> last_seen;
    // A rename's first half, waiting for its second in the same read.
    std::map<std::uint32_t, std::filesystem::path> moved_from;
    std::thread thread;

    ~State() {
        if (inotify >= 0) ::close(inotify);
        if (wake >= 0) ::close(wake);
    }

    // Watches `folder` and every folder below it; new folders found while
    // adding are reported as created when `report` is set.
    void add_tree(const std::filesystem::path& folder, bool report) {
        const int wd = inotify_add_watch(inotify, folder.c_str(), kMask);
        if (wd < 0) return;
        folders[wd] = folder;
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (report) push(DirectoryEvent{DirectoryEvent::Kind::Create, {}, {}, {it->path()}}, it->path());
            if (it->is_directory(error) && !it->is_symlink(error)) add_tree(it->path(), report);
        }
    }

    void push(DirectoryEvent event, const std::filesystem::path& key) {
        last_seen[key] = Clock::now();
        pending.push_back({std::move(event), key});
    }

    void handle(const inotify_event& raw) {
        using Kind = DirectoryEvent::Kind;
        if (raw.mask & IN_Q_OVERFLOW) {
            sink(std::vector<DirectoryEvent>{DirectoryEvent{Kind::Overflow, {}, {}, {}}});
            return;
        }
        auto folder = folders.find(raw.wd);
        if (folder == folders.end()) return;
        if (raw.mask & IN_IGNORED) {
            folders.erase(folder);
            return;
        }
        if (raw.len == 0) return;
        const std::filesystem::path path = folder->second / raw.name;
        const bool is_dir = raw.mask & IN_ISDIR;
        if (raw.mask & IN_CREATE) {
            push({Kind::Create, {}, {}, {path}}, path);
            if (is_dir) add_tree(path, true);
        } else if (raw.mask & IN_DELETE) {
            push({Kind::Remove, {}, {}, {path}}, path);
        } else if (raw.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
            push({Kind::Modify, DirectoryEvent::Modify::Data, {}, {path}}, path);
        } else if (raw.mask & IN_ATTRIB) {
            push({Kind::Modify, DirectoryEvent::Modify::Metadata, {}, {path}}, path);
        } else if (raw.mask & IN_MOVED_FROM) {
            moved_from[raw.cookie] = path;
        } else if (raw.mask & IN_MOVED_TO) {
            auto from = moved_from.find(raw.cookie);
            if (from != moved_from.end()) {
                push({Kind::Modify, DirectoryEvent::Modify::Name, DirectoryEvent::Rename::Both, {from->second, path}},
                     path);
                if (is_dir) rekey(from->second, path);
                moved_from.erase(from);
            } else {
                push({Kind::Modify, DirectoryEvent::Modify::Name, DirectoryEvent::Rename::To, {path}}, path);
                if (is_dir) add_tree(path, false);
            }
        }
    }

    // A folder moved inside the tree keeps its watches under its new path.
    void rekey(const std::filesystem::path& from, const std::filesystem::path& to) {
        for (auto& [wd, folder] : folders) {
            const auto relative = folder.lexically_relative(from);
            if (!relative.empty() && *relative.begin() != "..") {
                folder = relative == "." ? to : to / relative;
            }
        }
    }

    // Rename halves whose other half never came: the item left the tree.
    void settle_moves() {
        for (auto& [cookie, path] : moved_from) {
            push({DirectoryEvent::Kind::Modify, DirectoryEvent::Modify::Name, DirectoryEvent::Rename::From, {path}},
                 path);
        }
        moved_from.clear();
    }

    void flush() {
        const auto now = Clock::now();
        std::vector<DirectoryEvent> ready;
        std::vector<Pending> waiting;
        for (auto& item : pending) {
            if (now - last_seen[item.key] >= timeout) {
                ready.push_back(std::move(item.event));
            } else {
                waiting.push_back(std::move(item));
            }
        }
        pending = std::move(waiting);
        std::erase_if(last_seen, [&](const auto& seen) { return now - seen.second >= timeout; });
        if (!ready.empty()) sink(std::move(ready));
    }

    void run() {
        alignas(inotify_event) char buffer[64 * 1024];
        auto next_tick = Clock::now() + tick;
        for (;;) {
            pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
            const int ready = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
            if (ready < 0 && errno != EINTR) {
                sink(std::vector<std::string>{errno_text("poll")});
                return;
            }
            if (fds[1].revents & POLLIN) return;
            if (ready > 0 && (fds[0].revents & POLLIN)) {
                const ssize_t n = ::read(inotify, buffer, sizeof buffer);
                if (n < 0 && errno != EINTR && errno != EAGAIN) {
                    sink(std::vector<std::string>{errno_text("read inotify")});
                }
                for (ssize_t at = 0; at < n;) {
                    const auto* raw = reinterpret_cast<const inotify_event*>(buffer + at);
                    handle(*raw);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
                }
                settle_moves();
            }
            if (Clock::now() >= next_tick) {
                flush();
                next_tick = Clock::now() + tick;
            }
        }
    }
};

Result<std::unique_ptr<DirectoryWatcher>> DirectoryWatcher::watch(const std::filesystem::path& folder,
                                                                  std::chrono::milliseconds timeout,
                                                                  std::chrono::milliseconds tick, Sink sink) {
    auto state = std::make_unique<State>();
    state->timeout = timeout;
    state->tick = tick;
    state->sink = std::move(sink);
    state->inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (state->inotify < 0) return fail(ErrorKind::NotifyError, errno_text("inotify_init1"));
    state->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake < 0) return fail(ErrorKind::NotifyError, errno_text("eventfd"));
    if (inotify_add_watch(state->inotify, folder.c_str(), kMask) < 0) {
        return fail(ErrorKind::NotifyError, errno_text(("watch " + folder.string()).c_str()));
    }
    state->add_tree(folder, false);
    State* raw = state.get();
    state->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<DirectoryWatcher>(new DirectoryWatcher(std::move(state)));
}

DirectoryWatcher::DirectoryWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

DirectoryWatcher::~DirectoryWatcher() {
    const std::uint64_t one = 1;
    (void)!::write(state_->wake, &one, sizeof one);
    if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace cloudapi::platform
