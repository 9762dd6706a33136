/*
 * Opens the reply for one range of an entry, refusing a corrupted entry before read_from_url is
 * called.
 */
#include "transfers/download/url_stream.hpp"

#include "kit/text_forms.hpp"

namespace cloudapi::transfers::download {

using kit::CoreError;
using kit::DownloadFailure;
using kit::Result;
using kit::Task;
using kit::debug_quoted;
using vfs::entry::Entry;
using vfs::entry::ReaderKind;
using vfs::entry::UrlStream;
using vfs::entry::read_from_url;

// The entry is held by reference across the wait, so the caller must keep it alive until the task
// ends.
Task<Result<UrlStream>> get_url_stream(const Entry& entry, std::uint64_t start,
                                       std::uint64_t length, ReaderKind reader) {
    if (entry.is_corrupted()) {
        co_return std::unexpected(CoreError::download(
            DownloadFailure::Case::FatalError,
            "read_from_url for " + debug_quoted(entry.get_path()) + ": file corrupted"));
    }
    co_return co_await read_from_url(entry, start, length, std::nullopt, reader);
}

}  // namespace cloudapi::transfers::download
