/*
 * Maps each virtual path to one shared Downloader and serves reads of open files. lazy_read
 * settles reads past the end and inline content first, then uses either the storage's own read or
 * ranged pieces through the path's Downloader, which it creates when the table holds none.
 */
#include "downloader_table.hpp"

#include <algorithm>
#include <utility>

#include "api/api.hpp"
#include "download/downloader_read.hpp"

namespace cloudapi {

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
    const CloudAPIDownloaderConfig config = entry.get_api()->downloader_config();
    // Another open may insert between find and here; inserted is then false, the downloader
    // already in the table comes back, and this open must add itself to the count. A new one
    // starts at 1.
    auto [inserted, downloader] = table_.try_emplace_with(
        key, [&] { return std::make_shared<Downloader>(entry, config); });
    if (!inserted) downloader->use_count.with_write([](std::int64_t& count) { ++count; });
    return downloader;
}

DownloaderPtr DownloaderTable::remove(const VPath& path) {
    return table_.erase(path).value_or(nullptr);
}

bool DownloaderTable::remove_if_same(const VPath& path, const DownloaderPtr& downloader) {
    // Compares identity, so a newer downloader created since under the same path stays in the
    // table.
    return table_.erase_if(path, [&](const DownloaderPtr& held) { return held == downloader; })
        .has_value();
}

void DownloaderTable::for_each(
    const std::function<void(const VPath&, const DownloaderPtr&)>& fn) const {
    table_.for_each(fn);
}

DownloaderTable& downloaders() {
    static DownloaderTable table;
    return table;
}

Task<Result<std::vector<std::uint8_t>>> lazy_read(const Entry& entry, std::uint64_t fh,
                                                  std::uint64_t offset, std::uint64_t length) {
    using Bytes = std::vector<std::uint8_t>;
    if (offset >= entry.get_size()) co_return Bytes{};
    if (const auto content = entry.get_inline_content()) {
        // The content may be shorter than get_size() says, and the subtraction below would then
        // wrap. With offset 10, length 100 and 30 bytes held, min(100, 20) puts end at 30.
        if (offset >= content->size()) co_return Bytes{};
        const std::uint64_t end = offset + std::min<std::uint64_t>(length, content->size() - offset);
        co_return Bytes(content->begin() + static_cast<std::ptrdiff_t>(offset),
                        content->begin() + static_cast<std::ptrdiff_t>(end));
    }
    const auto storage = entry.get_api();
    if (storage->storage_kind() != 1) co_return co_await storage->read(entry, fh, offset, length);
    DownloaderPtr downloader = downloaders().find(VPath(entry.get_path()));
    if (!downloader) {
        auto created = downloaders().get_or_create(entry);
        if (!created) co_return std::unexpected(created.error());
        downloader = std::move(*created);
    }
    if (length <= kReadPieceBytes) co_return co_await downloader_read(downloader, offset, length);
    // One buffer for the whole read; its pieces wait side by side.
    Bytes out;
    std::uint64_t at = offset;
    // Progress is measured by out.size(): for length 100 at offset 50, a first piece of 60 leaves
    // 40 to fetch at 110. An empty piece ends the read short, while an error discards what was
    // gathered.
    while (out.size() < length) {
        auto got = co_await downloader_read_into(downloader, at, length - out.size(), out);
        if (!got) co_return std::unexpected(got.error());
        if (*got == 0) break;
        at += *got;
    }
    co_return out;
}

}  // namespace cloudapi
