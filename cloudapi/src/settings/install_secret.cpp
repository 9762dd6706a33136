/*
 * Keeps a random secret in a file of the data folder and caches it in memory. install_secret()
 * answers from the cache while the data folder stays the same and otherwise calls
 * load_or_create_install_secret(), which returns a well-formed file's text or publishes a new
 * secret. Publishing goes through a hard link, which refuses an existing name, so among rival
 * processes one wins and the others loop round to read its file. A malformed file is moved away
 * first, while a file that cannot be read ends the call with an error and stays in place.
 */
#include "settings/install_secret.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <iterator>
#include <cerrno>
#include <mutex>
#include <optional>

#include "kit/data_dir.hpp"
#include "kit/logging/logging.hpp"
#include "kit/atomic_file.hpp"
#include "kit/private_files.hpp"

namespace cloudapi::settings {

using kit::CoreError;
using kit::ErrorKind;
using kit::FacilityError;
using kit::Result;
using kit::VoidResult;
using kit::get_data_dir;
using kit::io_error;
using kit::io_error_from_errno;
using kit::set_aside_bad_file;

namespace {

constexpr const char* kTarget = "cloudapi::install_secret";
constexpr std::size_t kSecretBytes = 32;

Result<std::string> read_secret_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(io_error_from_errno(errno, "read install secret"));
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::unexpected(io_error_from_errno(EIO, "read install secret"));
    }
    return text;
}

// The match is exact: upper-case digits fail, and so does a trailing newline, which makes the text
// 65 characters long.
bool is_secret_text(std::string_view text) {
    if (text.size() != kSecretBytes * 2) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

Result<std::string> new_secret_text() {
    std::array<unsigned char, kSecretBytes> bytes{};
    // RAND_bytes returns 1 on success only; on any other result the zero-filled array must not
    // become a secret.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return std::unexpected(
            CoreError(ErrorKind::GeneralFailure, "no random bytes for the installation secret"));
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(kSecretBytes * 2);
    for (unsigned char b : bytes) {
        // High half first, so the byte 0x3f gives "3f" and 32 bytes give 64 digits.
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0x0F]);
    }
    return text;
}

// write() may take only part of the text: if 40 of 64 bytes go out, the loop sends the remaining
// 24. A call interrupted by a signal is repeated.
VoidResult write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(io_error_from_errno(errno, "write install secret"));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Writes `text` to a private temporary file and links it to `path`; false
// (and nothing changed) when `path` already exists.
Result<bool> publish_secret(const std::filesystem::path& path, std::string_view text) {
    // The temporary file sits beside the target because a hard link cannot cross file systems.
    // mkstemp() replaces the six X's in place, so `temp` then holds the real name.
    std::string temp = path.string() + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        return std::unexpected(io_error_from_errno(errno, "create install secret"));
    }
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    auto written = write_all(fd, text);
    // The contents must reach the disk before the link gives them their final name; otherwise a
    // crash could leave an empty or partial secret under it.
    if (written && ::fsync(fd) != 0) {
        written = std::unexpected(io_error_from_errno(errno, "sync install secret"));
    }
    ::close(fd);
    if (!written) {
        ::unlink(temp.c_str());
        return std::unexpected(written.error());
    }
    const int linked = ::link(temp.c_str(), path.c_str());
    // Saved at once, because the unlink() below may overwrite errno.
    const int link_errno = errno;
    ::unlink(temp.c_str());
    if (linked == 0) {
        // Syncing the folder makes the new directory entry itself durable. This is best effort:
        // the secret counts as placed even if the folder cannot be opened.
        const int dir_fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
        if (dir_fd >= 0) {
            ::fsync(dir_fd);
            ::close(dir_fd);
        }
        return true;
    }
    if (link_errno == EEXIST) {
        return false;
    }
    return std::unexpected(io_error_from_errno(link_errno, "place install secret"));
}

}  // namespace

Result<std::string> load_or_create_install_secret(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = data_dir / kInstallSecretFileName;
    if (auto made = kit::make_private_folders(data_dir); !made) {
        return std::unexpected(made.error());
    }
    std::error_code ec;
    // A second round covers a rival process placing its file between our
    // failed read and our link.
    for (int round = 0; round < 3; ++round) {
        // If the check itself fails, the file is treated as missing; that cannot overwrite an
        // existing secret, because link() still refuses the name.
        if (std::filesystem::exists(path, ec)) {
            auto text = read_secret_file(path);
            if (text && is_secret_text(*text)) {
                std::filesystem::permissions(
                    path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                    std::filesystem::perm_options::replace, ec);
                return std::move(*text);
            }
            if (text) {
                TV_WARN(kTarget, "installation secret file is malformed, setting it aside");
                // The bad file has to leave its name, or link() would fail with EEXIST in each
                // round.
                if (!set_aside_bad_file(path)) {
                    return std::unexpected(CoreError(
                        ErrorKind::Io, FacilityError{0, "cannot set aside the malformed install secret"}));
                }
            } else {
                // An unreadable file may still hold the valid secret, so it is not replaced.
                return std::unexpected(text.error());
            }
        }
        auto secret = new_secret_text();
        if (!secret) {
            return std::unexpected(secret.error());
        }
        auto placed = publish_secret(path, *secret);
        if (!placed) {
            return std::unexpected(placed.error());
        }
        // False means another process placed its file first; our secret is dropped and the next
        // round reads the other one.
        if (*placed) {
            TV_INFO(kTarget, "made a new installation secret");
            return std::move(*secret);
        }
    }
    return std::unexpected(
        CoreError(ErrorKind::Io, FacilityError{0, "cannot settle the install secret"}));
}

Result<std::string> install_secret() {
    static std::mutex mutex;
    static std::optional<std::filesystem::path> folder;
    static std::string secret;
    const std::filesystem::path dir = get_data_dir();
    // Held during the load as well, so threads that ask at the same time wait for one load instead
    // of each starting their own.
    std::lock_guard lock(mutex);
    if (folder && *folder == dir) {
        return secret;
    }
    auto loaded = load_or_create_install_secret(dir);
    // A failure is not cached, so the next call tries the disk again.
    if (!loaded) {
        return loaded;
    }
    folder = dir;
    secret = std::move(*loaded);
    return secret;
}

}  // namespace cloudapi::settings
