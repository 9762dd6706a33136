// libexiv2's input over ranged reads of a file that lives elsewhere (a
// storage account): the image reader seeks and reads as it parses, and only
// the blocks it touches are fetched, each once, never more bytes in all
// than the budget. A file found shorter than its recorded size ends where
// the reads stopped. Read-only; used from a blocking thread, as libexiv2
// reads synchronously.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <exiv2/basicio.hpp>

#include "kit/core_error.hpp"

namespace cloudapi::vfs::exif {

using kit::CoreError;
using kit::Result;

// Reads `length` bytes at `offset`; fewer only at the file's end.
using RangeReader =
    std::function<Result<std::vector<std::uint8_t>>(std::uint64_t offset, std::uint64_t length)>;

// Why reading stopped early, kept apart from libexiv2's own complaint
// (which only says that data was missing).
struct ReadStop {
    // A read failed: its error.
    std::optional<CoreError> error;
    // The budget would have been passed.
    bool budget_spent = false;
};

inline constexpr std::uint64_t kRangeBlockSize = 64 * 1024;

class RangeIo final : public Exiv2::BasicIo {
public:
    RangeIo(RangeReader reader, std::uint64_t size, std::uint64_t budget, std::string name,
            std::shared_ptr<ReadStop> stop);

    int open() override;
    int close() override;
    long write(const Exiv2::byte* data, long wcount) override;
    long write(Exiv2::BasicIo& src) override;
    int putb(Exiv2::byte data) override;
    Exiv2::DataBuf read(long rcount) override;
    long read(Exiv2::byte* buf, long rcount) override;
    int getb() override;
    void transfer(Exiv2::BasicIo& src) override;
    int seek(long offset, Position pos) override;
    Exiv2::byte* mmap(bool writeable) override;
    int munmap() override;
    long tell() const override;
    size_t size() const override;
    bool isopen() const override;
    int error() const override;
    bool eof() const override;
    std::string path() const override;

    // Bytes fetched so far.
    std::uint64_t fetched() const { return fetched_; }

private:
    // The block holding `offset`, fetched when new; null when it cannot be.
    const std::vector<std::uint8_t>* block(std::uint64_t index);

    RangeReader reader_;
    std::uint64_t size_;
    std::uint64_t budget_;
    std::string name_;
    std::shared_ptr<ReadStop> stop_;
    std::uint64_t position_ = 0;
    std::uint64_t fetched_ = 0;
    bool eof_ = false;
    std::map<std::uint64_t, std::vector<std::uint8_t>> blocks_;
    std::vector<std::uint8_t> mapped_;
};

}  // namespace cloudapi::vfs::exif
