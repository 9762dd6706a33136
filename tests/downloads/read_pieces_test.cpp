// A large read taken in pieces that wait side by side: every missing piece
// is queued before any is answered, the pieces the blocks hold are served at
// once, the bytes land in order, and a read that fails leaves nothing of its
// own in the queue and nothing in the caller's buffer.
#include <gtest/gtest.h>

#include <future>

#include "transfers/download/downloader_read.hpp"
#include "transfers/download/fetch.hpp"
#include "downloads_support.hpp"

namespace cloudapi {

using cloudapi::kit::PieceBuffer;
using cloudapi::kit::Result;
using cloudapi::kit::main_runtime;
using cloudapi::transfers::download::downloader_read_into;
using cloudapi::transfers::download::kReadPieceBytes;
using cloudapi::transfers::download::stop_downloader;
using cloudapi::transfers::download::store_and_answer;
using cloudapi::vfs::provider::CloudAPIDownloaderConfig;

namespace {

using testing::eventually;
using testing::IdleDownloader;

constexpr std::uint64_t kPieceKiB = 1024;
constexpr std::uint64_t kPiece = kReadPieceBytes;

std::string pattern(std::uint64_t offset, std::uint64_t size) {
    std::string out(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) out[i] = testing::fake_pattern_byte(offset + i);
    return out;
}

CloudAPIDownloaderConfig two_threads() {
    CloudAPIDownloaderConfig config;
    config.max_download_threads = 2;
    return config;
}

class ReadPieces : public ::testing::Test {
protected:
    // Runs the read on the shared runtime; `out` starts with a marker that
    // must stay in front.
    std::future<Result<std::uint64_t>> start_read(std::uint64_t offset, std::uint64_t len) {
        out = {7, 7, 7};
        return boost::asio::co_spawn(main_runtime().executor(),
                                     downloader_read_into(d.downloader, offset, len, out),
                                     boost::asio::use_future);
    }

    std::vector<std::uint64_t> queued_starts() {
        std::lock_guard lock(d.downloader->requests_mutex);
        std::vector<std::uint64_t> starts;
        for (const auto& request : d.downloader->requests) starts.push_back(request->start);
        return starts;
    }

    void store(std::uint64_t position, std::uint64_t size) {
        const std::string text = pattern(position, size);
        PieceBuffer bytes(text.begin(), text.end());
        store_and_answer(*d.downloader, position, bytes, {1});
    }

    IdleDownloader d{8 * kPiece + 1000, two_threads(), 2};
    std::vector<std::uint8_t> out;
};

TEST_F(ReadPieces, MissingPiecesAreQueuedTogetherAndTheBytesLandInOrder) {
    // The blocks hold [kPiece, 2 kPiece); the read starts 1000 bytes in and
    // is four pieces long, so the second piece lacks only its last 1000
    // bytes.
    store(kPiece, kPiece);
    const std::uint64_t offset = 1000;
    const std::uint64_t len = 4 * kPiece;
    auto read = start_read(offset, len);
    ASSERT_TRUE(eventually([&] { return queued_starts().size() == 4; }));
    EXPECT_EQ(queued_starts(), (std::vector<std::uint64_t>{offset, 2 * kPiece, 2 * kPiece + 1000,
                                                           3 * kPiece + 1000}));

    // One chunk answers the last two pieces, then the first comes.
    store(2 * kPiece, 3 * kPiece);
    EXPECT_EQ(queued_starts(), std::vector<std::uint64_t>{offset});
    store(0, kPiece);
    auto got = read.get();
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, len);
    ASSERT_EQ(out.size(), 3 + len);
    EXPECT_EQ((std::vector<std::uint8_t>(out.begin(), out.begin() + 3)), (std::vector<std::uint8_t>{7, 7, 7}));
    EXPECT_TRUE(std::string(out.begin() + 3, out.end()) == pattern(offset, len));
}

TEST_F(ReadPieces, AReadPastTheEndGivesTheBytesUpToTheEnd) {
    const std::uint64_t size = d.downloader->download_size;
    store(7 * kPiece, size - 7 * kPiece);
    auto read = start_read(7 * kPiece + 10, 3 * kPiece);
    auto got = read.get();
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, size - 7 * kPiece - 10);
    EXPECT_TRUE(std::string(out.begin() + 3, out.end()) == pattern(7 * kPiece + 10, *got));

    auto beyond = start_read(size + 5, 100 * kPieceKiB);
    auto none = beyond.get();
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_EQ(*none, 0u);
    EXPECT_EQ(out.size(), 3u);
}

TEST_F(ReadPieces, AStopWhileThePiecesWaitFailsTheReadAndLeavesNoneOfItsRequests) {
    auto read = start_read(0, 3 * kPiece);
    ASSERT_TRUE(eventually([&] { return queued_starts().size() == 3; }));
    // The first piece is answered; the stop then answers the rest empty.
    store(0, kPiece);
    ASSERT_TRUE(eventually([&] { return queued_starts().size() == 2; }));
    stop_downloader(*d.downloader);
    auto got = read.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("read data returned 0 bytes")) << got.error().display();
    EXPECT_TRUE(queued_starts().empty());
    EXPECT_EQ(out, (std::vector<std::uint8_t>{7, 7, 7}));
}

}  // namespace
}  // namespace cloudapi
