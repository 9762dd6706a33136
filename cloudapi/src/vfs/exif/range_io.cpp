/*
 * Serves libexiv2's seeks and reads out of 64 KiB blocks that are fetched through the supplied
 * reader on first touch and then kept. Both bulk reads and mmap go through block(), the one place
 * that calls the reader, counts bytes against the budget and shortens size_ when the file proves
 * smaller. Once a fetch fails or the budget would be passed, the reason is left in the shared
 * ReadStop and no further fetch is made, while blocks already held stay readable.
 */
#include "vfs/exif/range_io.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <exiv2/error.hpp>

namespace cloudapi::vfs::exif {

RangeIo::RangeIo(RangeReader reader, std::uint64_t size, std::uint64_t budget, std::string name,
                 std::shared_ptr<ReadStop> stop)
    : reader_(std::move(reader)),
      size_(size),
      budget_(budget),
      name_(std::move(name)),
      stop_(std::move(stop)) {}

// Rewinds only: the fetched blocks, the byte count and the stop state survive, so reopening
// neither refetches nor renews the budget.
int RangeIo::open() {
    position_ = 0;
    eof_ = false;
    return 0;
}

int RangeIo::close() { return 0; }

long RangeIo::write(const Exiv2::byte*, long) { return 0; }

long RangeIo::write(Exiv2::BasicIo&) { return 0; }

int RangeIo::putb(Exiv2::byte) { return EOF; }

void RangeIo::transfer(Exiv2::BasicIo&) {
    throw Exiv2::Error(Exiv2::kerFunctionNotSupported, "RangeIo::transfer");
}

const std::vector<std::uint8_t>* RangeIo::block(std::uint64_t index) {
    // Looked up before the stop check, so data already here is still served after a failure. The
    // returned pointer stays valid because a std::map does not move its elements on insertion.
    if (auto found = blocks_.find(index); found != blocks_.end()) return &found->second;
    if (stop_->error || stop_->budget_spent) return nullptr;
    const std::uint64_t offset = index * kRangeBlockSize;
    if (offset >= size_) return nullptr;
    // The last block is cut to the file: with a size of 100000, block 1 starts at 65536 and asks
    // for 34464 bytes.
    const std::uint64_t length = std::min(kRangeBlockSize, size_ - offset);
    // Checked before the fetch, with the length asked for. Reaching the budget exactly is allowed:
    // 16 MiB admits 256 full blocks and refuses the next.
    if (fetched_ + length > budget_) {
        stop_->budget_spent = true;
        return nullptr;
    }
    auto bytes = reader_(offset, length);
    if (!bytes) {
        stop_->error = std::move(bytes.error());
        return nullptr;
    }
    fetched_ += bytes->size();
    // A file shorter than recorded ends here; nothing past it is asked for.
    if (bytes->size() < length) size_ = offset + bytes->size();
    // An empty answer is not stored. size_ has just been lowered to this block's offset, so a
    // later call stops at the offset check without asking again.
    if (bytes->empty()) return nullptr;
    return &blocks_.emplace(index, std::move(*bytes)).first->second;
}

long RangeIo::read(Exiv2::byte* buf, long rcount) {
    if (rcount <= 0) return 0;
    long copied = 0;
    // A read may span blocks: 1000 bytes from position 65000 take 536 from block 0 and 464 from
    // block 1. size_ is tested on each round because block() can lower it.
    while (copied < rcount && position_ < size_) {
        const auto* data = block(position_ / kRangeBlockSize);
        if (data == nullptr) break;
        const std::uint64_t within = position_ % kRangeBlockSize;
        // A block that has just come back short may end before the position; without this check
        // the unsigned subtraction below would wrap.
        if (within >= data->size()) break;
        const std::uint64_t take =
            std::min<std::uint64_t>(data->size() - within, static_cast<std::uint64_t>(rcount - copied));
        std::memcpy(buf + copied, data->data() + within, take);
        copied += static_cast<long>(take);
        position_ += take;
    }
    // Also set when a fetch was refused or failed, so eof() alone does not prove the file's end;
    // error() tells the two apart.
    if (copied < rcount) eof_ = true;
    return copied;
}

Exiv2::DataBuf RangeIo::read(long rcount) {
    Exiv2::DataBuf buf(rcount > 0 ? rcount : 0);
    buf.size_ = read(buf.pData_, buf.size_);
    return buf;
}

int RangeIo::getb() {
    Exiv2::byte byte = 0;
    return read(&byte, 1) == 1 ? byte : EOF;
}

int RangeIo::seek(long offset, Position pos) {
    std::int64_t base = 0;
    if (pos == cur) base = static_cast<std::int64_t>(position_);
    if (pos == end) base = static_cast<std::int64_t>(size_);
    const std::int64_t target = base + offset;
    if (target < 0) return 1;
    // Landing exactly on the end is allowed, one byte past it is not. A refused seek leaves the
    // position where it was.
    if (static_cast<std::uint64_t>(target) > size_) {
        eof_ = true;
        return 1;
    }
    position_ = static_cast<std::uint64_t>(target);
    eof_ = false;
    return 0;
}

// Readers of some containers want the whole file at once: they get it when
// it fits the budget.
Exiv2::byte* RangeIo::mmap(bool writeable) {
    if (writeable) throw Exiv2::Error(Exiv2::kerFunctionNotSupported, "RangeIo::mmap");
    if (mapped_.empty() && size_ > 0) {
        std::vector<std::uint8_t> whole;
        // Bounded by the budget, so a huge recorded size does not reserve that much memory up
        // front.
        whole.reserve(std::min(size_, budget_));
        for (std::uint64_t index = 0; index * kRangeBlockSize < size_; ++index) {
            const auto* data = block(index);
            if (data == nullptr) break;
            whole.insert(whole.end(), data->begin(), data->end());
        }
        // Compared with size_ as it stands after the loop: a file that turned out shorter still
        // maps, while one cut off by the budget or an error throws.
        if (whole.size() < size_) {
            throw Exiv2::Error(Exiv2::kerFailedToReadImageData);
        }
        mapped_ = std::move(whole);
    }
    return mapped_.data();
}

// Drops only the joined copy; the blocks remain, so mapping again needs no new fetch.
int RangeIo::munmap() {
    mapped_.clear();
    mapped_.shrink_to_fit();
    return 0;
}

long RangeIo::tell() const { return static_cast<long>(position_); }

size_t RangeIo::size() const { return static_cast<size_t>(size_); }

bool RangeIo::isopen() const { return true; }

int RangeIo::error() const { return stop_->error || stop_->budget_spent ? 1 : 0; }

bool RangeIo::eof() const { return eof_; }

std::string RangeIo::path() const { return name_; }

}  // namespace cloudapi::vfs::exif
