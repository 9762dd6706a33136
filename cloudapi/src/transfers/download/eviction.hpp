// Trimming a Downloader's block buffers when they hold more than the
// storage's buffer pool allows. Blocks that a pending read overlaps are
// never dropped, so the buffers may stay above the limit while reads wait.
#pragma once

#include <vector>

#include "transfers/download/file_buffer.hpp"
#include "transfers/download/read_request.hpp"

namespace cloudapi::transfers::download {

struct Downloader;

// Whether a pending read overlaps the block.
bool block_has_pending_request(const std::vector<ReadRequestPtr>& requests,
                               const BufferBlock& block);

// When the buffers exceed their threshold: first the sessions that went
// idle (with two or more sessions) leave, with the blocks fetched for them
// alone up to the first one a pending read needs; then the fully read block
// read longest ago goes, and more such blocks while over the limit; then
// any block no pending read needs, in file order, while over the limit.
// Wakes the threads when blocks were dropped.
void evict_idle_blocks(Downloader& downloader);

}  // namespace cloudapi::transfers::download
