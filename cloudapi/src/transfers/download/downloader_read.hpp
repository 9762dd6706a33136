// One read of a cloud file through its Downloader: the threads are started
// on first use, the read joins or opens a session, takes what the blocks
// hold and, for the rest, queues a pending read and waits for a thread to
// answer it (twice at most READ_FILE_TIMEOUT_SEC).
#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kit/core_error.hpp"
#include "transfers/download/downloader.hpp"
#include "vfs/entry/entry.hpp"
#include "vfs/entry/reader_kind.hpp"
#include "kit/task.hpp"

namespace cloudapi::transfers::download {

using kit::Result;
using kit::Task;
using vfs::entry::ReaderKind;

// The read window ahead of a read that must be buffered, in multiples of
// the read's length, before the threads are given room to read ahead.
inline constexpr std::uint64_t kReadAheadWindowFactor = 8;

// A read is taken in pieces of this size: each piece is answered as soon as
// the blocks hold it.
inline constexpr std::uint64_t kReadPieceBytes = 524288;
// Pieces of one read that wait at the same time: their requests are queued
// together, so that one ranged download serves them.
inline constexpr std::uint64_t kPiecesInFlight = 16;

// `len` bytes at `offset`: fewer only when the file ends inside the range.
// The failures are InvalidData: "read file <path> error, file corrupted"
// (the Downloader is stopped or has no threads), "read data returned 0
// bytes, ..." (the Downloader stopped while the read waited) and "read
// data timeout..." (no answer in two waits). The pending reads it queues
// are `reader`'s, which decides whether their failed fetches count against
// the file (see ReaderKind).
Task<Result<std::vector<std::uint8_t>>> downloader_read(const DownloaderPtr& downloader,
                                                        std::uint64_t offset, std::uint64_t len,
                                                        ReaderKind reader = ReaderKind::Own);

// The same read appended to `out`; the count appended. The read is cut
// into pieces of kReadPieceBytes, which wait side by side. On failure
// `out` is left as it was.
Task<Result<std::uint64_t>> downloader_read_into(const DownloaderPtr& downloader,
                                                 std::uint64_t offset, std::uint64_t len,
                                                 std::vector<std::uint8_t>& out,
                                                 ReaderKind reader = ReaderKind::Own);

// The same read written to `dest`, which has room for
// downloader_read_length bytes; the count written. On failure `dest` may
// hold part of the read.
Task<Result<std::uint64_t>> downloader_read_to(const DownloaderPtr& downloader,
                                               std::uint64_t offset, std::uint64_t len,
                                               std::uint8_t* dest, ReaderKind reader = ReaderKind::Own);

// The most a read of `len` bytes at `offset` gives: up to the file's end.
std::uint64_t downloader_read_length(const Downloader& downloader, std::uint64_t offset,
                                     std::uint64_t len);

// Starts the Downloader's threads on `executor`, once in its life; never
// once downloads are stopped for the shutdown.
void start_download_threads(const DownloaderPtr& downloader, const boost::asio::any_io_executor& executor);

}  // namespace cloudapi::transfers::download
