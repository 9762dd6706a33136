// A recursive watcher of one local folder with debouncing, on inotify: raw
// change events are held per path until the path has been quiet for the
// time-out, then handed over in batches once per tick. Folders created
// later are watched too. Dropping the watcher stops it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kit/core_error.hpp"

namespace cloudapi::platform {

using kit::Result;

struct DirectoryEvent {
    enum class Kind { Create, Remove, Modify, Access, Other, Overflow };
    enum class Modify { Any, Data, Metadata, Name, Other };
    enum class Rename { Any, To, From, Both, Other };
    Kind kind = Kind::Other;
    Modify modify = Modify::Any;
    Rename rename = Rename::Any;
    // Both: the source path first, then the destination path.
    std::vector<std::filesystem::path> paths;
};

// A batch of events, or of errors.
using DirectoryBatch = std::variant<std::vector<DirectoryEvent>, std::vector<std::string>>;

class DirectoryWatcher {
public:
    using Sink = std::function<void(DirectoryBatch)>;

    // NotifyError when the folder cannot be watched (for example, it does
    // not exist). `sink` is called on the watcher's own thread.
    static Result<std::unique_ptr<DirectoryWatcher>> watch(const std::filesystem::path& folder,
                                                           std::chrono::milliseconds timeout,
                                                           std::chrono::milliseconds tick, Sink sink);
    ~DirectoryWatcher();
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

    struct State;

private:
    explicit DirectoryWatcher(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace cloudapi::platform
