/*
 * Keeps the shared downloaders by path and serves reads of open files from them. An open goes
 * through get_or_create, which reuses a downloader whose content still matches the entry, or takes
 * it out, retires it and registers a new one. A read goes through lazy_read or lazy_read_to, which
 * answer from inline content, from the storage's own read, or from the path's downloader. The
 * table and the retired list are guarded separately, so a downloader leaves the table before it is
 * stopped or put on that list.
 */
#include "transfers/download/downloader_table.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "vfs/provider/api.hpp"
#include "transfers/download/downloader_read.hpp"
#include "transfers/status_watch.hpp"

namespace cloudapi::transfers::download {

using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::VPath;
using kit::fail;
using vfs::entry::Entry;
using vfs::entry::ReaderKind;
using vfs::provider::CloudAPIDownloaderConfig;

DownloaderPtr DownloaderTable::find(const VPath& path) const {
    return table_.get(path).value_or(nullptr);
}

// An entry that is not a file is refused after the lookup, so a stale downloader at its path is
// taken out and retired even when the call then fails.
Result<DownloaderPtr> DownloaderTable::get_or_create(const Entry& entry) {
    const std::string path = entry.get_path();
    const VPath key(path);
    if (auto found = find(key)) {
        // One made for content the storage no longer holds (it said so, or
        // a listing since gave the file another size) serves only the
        // handles opened before: a new open reads afresh.
        if (!found->other_content.get() && found->download_size == entry.get_download_size()) {
            found->use_count.with_write([](std::int64_t& count) { ++count; });
            return found;
        }
        // Two opens may find the same stale downloader at once; the one whose removal succeeds
        // retires it, so it is not retired twice, and a replacement registered meanwhile stays in
        // the table.
        if (remove_if_same(key, found)) retire(found);
    }
    if (!entry.is_file()) {
        return fail(ErrorKind::NotRegulaFile,
                    "create " + path + " failed, a folder of same name exists");
    }
    const CloudAPIDownloaderConfig config = entry.get_api()->downloader_config();
    // Another open may have registered a downloader since the lookup. Then the call returns that
    // one with inserted false, and its count must be raised here; a new one already starts with
    // this open counted.
    auto [inserted, downloader] = table_.try_emplace_with(
        key, [&] { return std::make_shared<Downloader>(entry, config); });
    if (!inserted) {
        downloader->use_count.with_write([](std::int64_t& count) { ++count; });
    } else {
        publish_count();
    }
    return downloader;
}

DownloaderPtr DownloaderTable::remove(const VPath& path) {
    DownloaderPtr removed = table_.erase(path).value_or(nullptr);
    if (removed) publish_count();
    return removed;
}

bool DownloaderTable::remove_if_same(const VPath& path, const DownloaderPtr& downloader) {
    const bool removed =
        table_.erase_if(path, [&](const DownloaderPtr& held) { return held == downloader; })
            .has_value();
    if (removed) publish_count();
    return removed;
}

void DownloaderTable::retire(const DownloaderPtr& downloader) {
    bool waited_on = false;
    {
        // The lock is released before either branch, so requests_mutex is not held while
        // keep_retired takes retired_mutex_ or while the downloader is stopped.
        std::lock_guard lock(downloader->requests_mutex);
        waited_on = !downloader->requests.empty();
    }
    if (waited_on) {
        keep_retired({downloader});
    } else {
        stop_downloader(*downloader);
    }
}

std::vector<DownloaderPtr> DownloaderTable::take_retired() {
    std::lock_guard lock(retired_mutex_);
    // The exchange leaves the list empty and makes the caller the owner of what it took: a
    // downloader still waited on has to come back through keep_retired or the table loses track of
    // it.
    return std::exchange(retired_, {});
}

void DownloaderTable::keep_retired(std::vector<DownloaderPtr> still_read) {
    std::lock_guard lock(retired_mutex_);
    // Appends instead of replacing the list, because retire may have added others since
    // take_retired emptied it.
    for (auto& downloader : still_read) retired_.push_back(std::move(downloader));
}

void DownloaderTable::publish_count() const {
    send_status(DownloaderCountStatus{static_cast<std::uint32_t>(table_.size())});
}

void DownloaderTable::for_each(
    const std::function<void(const VPath&, const DownloaderPtr&)>& fn) const {
    table_.for_each(fn);
}

DownloaderTable& downloaders() {
    static DownloaderTable table;
    return table;
}

namespace {

// The file's Downloader, made when there is none.
Result<DownloaderPtr> downloader_of(const Entry& entry) {
    // A registered downloader is used as it stands: its use count is not raised and its content is
    // not compared with the entry, so a read never swaps the downloader under open handles.
    if (DownloaderPtr found = downloaders().find(VPath(entry.get_path()))) return found;
    return downloaders().get_or_create(entry);
}

// Reads through the Downloader until `length` bytes or an empty answer.
Task<Result<std::uint64_t>> read_through(const DownloaderPtr& downloader, std::uint64_t offset,
                                         std::uint64_t length, std::uint8_t* dest, ReaderKind reader) {
    std::uint64_t done = 0;
    // A short answer does not end the read; the loop asks again for the rest, and a zero count
    // ends it. If a later round fails, the error is returned although dest already holds the bytes
    // of earlier rounds.
    while (done < length) {
        auto got = co_await downloader_read_to(downloader, offset + done, length - done, dest + done, reader);
        if (!got) co_return std::unexpected(got.error());
        if (*got == 0) break;
        done += *got;
    }
    co_return done;
}

}  // namespace

Task<Result<std::vector<std::uint8_t>>> lazy_read(const Entry& entry, std::uint64_t fh,
                                                  std::uint64_t offset, std::uint64_t length,
                                                  ReaderKind reader) {
    using Bytes = std::vector<std::uint8_t>;
    if (offset >= entry.get_size()) co_return Bytes{};
    if (const auto content = entry.get_inline_content()) {
        // The content's size is checked apart from the entry's, since the two may differ and the
        // subtraction below would wrap around if offset were larger.
        if (offset >= content->size()) co_return Bytes{};
        // The length is cut before it is added, so a huge length cannot overflow. With 10 bytes of
        // content, offset 8 and length 5, min(5, 2) gives end 10 and two bytes are returned.
        const std::uint64_t end = offset + std::min<std::uint64_t>(length, content->size() - offset);
        co_return Bytes(content->begin() + static_cast<std::ptrdiff_t>(offset),
                        content->begin() + static_cast<std::ptrdiff_t>(end));
    }
    const auto storage = entry.get_api();
    if (storage->storage_kind() != 1) co_return co_await storage->read(entry, fh, offset, length);
    auto downloader = downloader_of(entry);
    if (!downloader) co_return std::unexpected(downloader.error());
    if (length <= kReadPieceBytes) co_return co_await downloader_read(*downloader, offset, length, reader);
    // The buffer is sized by what the file can still give, not by the length asked, so a large
    // read near the end does not allocate for bytes that cannot come; it is shrunk afterwards to
    // the count read.
    Bytes out(static_cast<std::size_t>(downloader_read_length(**downloader, offset, length)));
    auto got = co_await read_through(*downloader, offset, out.size(), out.data(), reader);
    if (!got) co_return std::unexpected(got.error());
    out.resize(static_cast<std::size_t>(*got));
    co_return out;
}

Task<Result<std::uint64_t>> lazy_read_to(const Entry& entry, std::uint64_t fh, std::uint64_t offset,
                                         std::span<std::uint8_t> dest, ReaderKind reader) {
    if (offset >= entry.get_size()) co_return 0;
    const auto storage = entry.get_api();
    if (entry.get_inline_content() || storage->storage_kind() != 1) {
        auto bytes = co_await lazy_read(entry, fh, offset, dest.size(), reader);
        if (!bytes) co_return std::unexpected(bytes.error());
        // The copy is bounded by both sizes, so a storage that returns more than was asked cannot
        // write past dest.
        const std::size_t n = std::min(bytes->size(), dest.size());
        std::memcpy(dest.data(), bytes->data(), n);
        co_return n;
    }
    auto downloader = downloader_of(entry);
    if (!downloader) co_return std::unexpected(downloader.error());
    co_return co_await read_through(*downloader, offset,
                                    downloader_read_length(**downloader, offset, dest.size()), dest.data(),
                                    reader);
}

}  // namespace cloudapi::transfers::download
