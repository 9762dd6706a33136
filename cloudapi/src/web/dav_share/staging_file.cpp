/*
 * Keeps a body in a file of its own that grows only at its end and can be read at any offset. The
 * size doubles as the offset of the next write, and no lock guards it, so appends must not overlap
 * each other or a read of the size. The object owns both the descriptor and the name on disk, and
 * its destructor gives up both.
 */
#include "web/dav_share/staging_file.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "vfs/entry/names.hpp"
#include "kit/logging/logging.hpp"
#include "kit/private_files.hpp"
#include "settings/system_settings.hpp"
#include "transfers/queue/temp_files.hpp"
#include "kit/runtime.hpp"
#include "web/dav_share/log_target.hpp"

namespace cloudapi::web::dav_share {

using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VoidResult;
using kit::io_error_from_errno;
using kit::spawn_blocking;
using settings::get_system_settings;
using transfers::queue::JunkCleaning;
using transfers::queue::clean_stale_files_in;
using transfers::queue::process_start_time;
using vfs::entry::new_uuid_text;

namespace {


CoreError write_error(int err, std::string_view context) {
    // A used-up quota counts as a full disk, so both reach the caller as InsufficientStorage.
    if (err == ENOSPC || err == EDQUOT) {
        return CoreError(ErrorKind::InsufficientStorage, std::string(context) + ": no space left on the disk");
    }
    return io_error_from_errno(err, context);
}

}  // namespace

Result<std::shared_ptr<StagingFile>> StagingFile::create(const std::filesystem::path& folder) {
    if (auto made = kit::make_private_folders(folder); !made) {
        return std::unexpected(write_error(errno, "create staging folder"));
    }
    std::filesystem::path path = folder / (new_uuid_text() + std::string(kStagingFileSuffix));
    // O_EXCL makes the call fail rather than open a file that already has this name, and O_CLOEXEC
    // keeps the descriptor out of programs the process starts.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(write_error(errno, "create staging file"));
    // The constructor is private, which make_shared could not reach.
    return std::shared_ptr<StagingFile>(new StagingFile(std::move(path), fd));
}

StagingFile::~StagingFile() {
    ::close(fd_);
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

VoidResult StagingFile::append(std::span<const std::string> pieces) {
    std::vector<iovec> left;
    left.reserve(pieces.size());
    for (const std::string& piece : pieces) {
        // An iovec wants a pointer to non-const even for writing; pwritev only reads through it.
        if (!piece.empty()) left.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    std::size_t first = 0;
    while (first < left.size()) {
        // The system refuses more than IOV_MAX pieces in a call, so a longer list goes out over
        // several rounds.
        const int count = static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX));
        const ssize_t n = ::pwritev(fd_, left.data() + first, count, static_cast<off_t>(size_));
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno and would repeat forever, so it is taken as a full
        // disk.
        if (n <= 0) return std::unexpected(write_error(n < 0 ? errno : ENOSPC, "write staging file"));
        size_ += static_cast<std::uint64_t>(n);
        // A short write ends inside some piece: go on from there.
        auto written = static_cast<std::size_t>(n);
        while (first < left.size() && written >= left[first].iov_len) written -= left[first++].iov_len;
        // For pieces of 10, 20 and 30 bytes and a write of 25, the loop passes the first and
        // leaves 15, so the second piece keeps its last 5 bytes for the next round.
        if (written > 0) {
            left[first].iov_base = static_cast<char*>(left[first].iov_base) + written;
            left[first].iov_len -= written;
        }
    }
    return {};
}

Result<std::string> StagingFile::read_at(std::uint64_t offset, std::size_t count) const {
    std::string out(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        // pread takes its own offset and moves no shared file position, so reads do not disturb
        // one another.
        const ssize_t n = ::pread(fd_, out.data() + got, count - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(io_error_from_errno(errno, "read staging file"));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // In a file of 100 bytes, asking for 256 from offset 60 gives 40.
    out.resize(got);
    return out;
}

Task<void> sweep_staging_files() {
    const std::filesystem::path folder = get_system_settings().temp_file_location;
    // The start time is the limit that spares the staging files of PUTs already running in this
    // process.
    auto job = [folder] { return clean_stale_files_in(folder, kStagingFileSuffix, process_start_time()); };
    const JunkCleaning done = co_await spawn_blocking(std::move(job));
    if (done.deleted > 0 || done.failed > 0) {
        TV_INFO(kLogTarget, "staging files of interrupted PUTs: {} deleted, {} delete failed", done.deleted,
                done.failed);
    }
}

}  // namespace cloudapi::web::dav_share
