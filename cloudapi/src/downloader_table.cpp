#include "downloader_table.hpp"

#include <algorithm>
#include <utility>

#include "api/api.hpp"
#include "entry/read_from_url.hpp"

namespace cloudapi {

namespace {

constexpr std::uint64_t kLazyReadPiece = 524288;

}  // namespace

Downloader::Downloader(const Entry& file) : entry(file), download_size(file.get_download_size()) {}

DownloaderPtr DownloaderTable::find(const VPath& path) const {
    return table_.get(path).value_or(nullptr);
}

Result<DownloaderPtr> DownloaderTable::get_or_create(const Entry& entry) {
    const std::string path = entry.get_path();
    const VPath key(path);
    if (auto found = find(key)) {
        found->use_count.with_write([](std::int64_t& count) { ++count; });
        return found;
    }
    if (!entry.is_file()) {
        return fail(ErrorKind::NotRegulaFile,
                    "create " + path + " failed, a folder of same name exists");
    }
    auto created = std::make_shared<Downloader>(entry);
    table_.insert_or_assign(key, created);
    return created;
}

DownloaderPtr DownloaderTable::remove(const VPath& path) {
    return table_.erase(path).value_or(nullptr);
}

DownloaderTable& downloaders() {
    static DownloaderTable table;
    return table;
}

void stop_downloader(Downloader& downloader) { downloader.stopped.set(true); }

Task<Result<std::vector<std::uint8_t>>> lazy_read(const Entry& entry, std::uint64_t fh,
                                                  std::uint64_t offset, std::uint64_t length) {
    using Bytes = std::vector<std::uint8_t>;
    if (offset >= entry.get_size()) co_return Bytes{};
    if (const auto content = entry.get_inline_content()) {
        if (offset >= content->size()) co_return Bytes{};
        const std::uint64_t end = offset + std::min<std::uint64_t>(length, content->size() - offset);
        co_return Bytes(content->begin() + static_cast<std::ptrdiff_t>(offset),
                        content->begin() + static_cast<std::ptrdiff_t>(end));
    }
    const auto storage = entry.get_api();
    if (storage->storage_kind() != 1) co_return co_await storage->read(entry, fh, offset, length);
    Bytes out;
    std::uint64_t at = offset;
    std::uint64_t remaining = length;
    while (remaining > 0) {
        const std::uint64_t piece = std::min(remaining, kLazyReadPiece);
        auto got = co_await read_bytes_from_url(entry, at, piece, std::nullopt);
        if (!got) co_return std::unexpected(got.error());
        if (got->empty()) break;
        out.insert(out.end(), got->begin(), got->end());
        at += got->size();
        remaining -= std::min<std::uint64_t>(remaining, got->size());
    }
    co_return out;
}

}  // namespace cloudapi
