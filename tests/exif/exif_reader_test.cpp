// The EXIF reader over ranged reads: it finds the fields while fetching
// only the head of a large file, stops at a short read and within its byte
// budget, and tells a read error apart from data without EXIF.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vfs/exif/metadata.hpp"
#include "support/exif_jpeg.hpp"

namespace cloudapi::vfs::exif {

using cloudapi::kit::CoreError;
using cloudapi::kit::ErrorKind;
using cloudapi::kit::Result;
using cloudapi::kit::fail;

namespace {

using testing::jpeg_with_exif;
using testing::jpeg_without_exif;

// The file's bytes served as ranges, recording the furthest byte asked for.
struct ServedFile {
    explicit ServedFile(std::string content) : bytes(std::move(content)) {}

    std::string bytes;
    std::uint64_t furthest_end = 0;
    std::vector<std::uint64_t> offsets;

    RangeReader reader() {
        return [this](std::uint64_t offset, std::uint64_t length) -> Result<std::vector<std::uint8_t>> {
            offsets.push_back(offset);
            furthest_end = std::max(furthest_end, offset + length);
            if (offset >= bytes.size()) return std::vector<std::uint8_t>{};
            const auto end = std::min<std::uint64_t>(bytes.size(), offset + length);
            return std::vector<std::uint8_t>(bytes.begin() + offset, bytes.begin() + end);
        };
    }
};

std::string reader_text(const ExifOutcome& outcome) {
    if (outcome) return "fields";
    if (const auto* failure = std::get_if<ReaderFailure>(&outcome.error())) return failure->text;
    return "error: " + std::get<CoreError>(outcome.error()).display();
}

TEST(ExifReader, FindsTheFieldsOfALargeJpegFromItsHeadAlone) {
    ServedFile file{jpeg_with_exif("Tavrin", "\"Q-7\"", 20u << 20)};
    auto outcome = read_exif_fields(file.reader(), file.bytes.size(), "/dav/big.jpg", kExifByteBudget);
    ASSERT_TRUE(outcome) << reader_text(outcome);
    EXPECT_EQ(outcome->at("Make"), "Tavrin");
    // Quotes around a shown value are dropped.
    EXPECT_EQ(outcome->at("Model"), "Q-7");
    EXPECT_LE(file.furthest_end, 2 * kRangeBlockSize) << "the scan data was fetched too";
}

TEST(ExifReader, FailuresCarryTheReadersTextOrTheReadError) {
    struct Case {
        const char* name;
        std::string bytes;
        std::uint64_t budget;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no exif block", jpeg_without_exif(), kExifByteBudget, "No Exif data found in JPEG"},
        {"not an image", std::string(5000, 't'), kExifByteBudget,
         "/dav/x.jpg: The file contains data of an unknown image type"},
        {"budget spent before the first block", jpeg_with_exif("A", "B", 100000), 1000,
         "no exif data found in the first 1000 bytes of /dav/x.jpg"},
    };
    for (const auto& c : cases) {
        ServedFile file{c.bytes};
        auto outcome = read_exif_fields(file.reader(), file.bytes.size(), "/dav/x.jpg", c.budget);
        EXPECT_EQ(reader_text(outcome), c.expected) << c.name;
        EXPECT_LE(file.furthest_end, std::max<std::uint64_t>(c.budget, kRangeBlockSize)) << c.name;
    }
}

// TIFF readers want the whole file mapped: it is read whole when it fits
// the budget, and not at all beyond it.
TEST(ExifReader, AContainerReadWholeStaysWithinTheBudget) {
    ServedFile small{testing::tiff_with_make_and_model("Tavrin", "T-2", 200000)};
    auto outcome = read_exif_fields(small.reader(), small.bytes.size(), "/dav/a.tif", kExifByteBudget);
    ASSERT_TRUE(outcome) << reader_text(outcome);
    EXPECT_EQ(outcome->at("Make"), "Tavrin");
    EXPECT_EQ(outcome->at("Model"), "T-2");

    ServedFile large{testing::tiff_with_make_and_model("Tavrin", "T-2", 600000)};
    outcome = read_exif_fields(large.reader(), large.bytes.size(), "/dav/b.tif", 500000);
    EXPECT_EQ(reader_text(outcome), "no exif data found in the first 500000 bytes of /dav/b.tif");
    EXPECT_LE(large.furthest_end, 500000u);
}

TEST(ExifReader, AReadErrorIsReportedAsItself) {
    RangeReader failing = [](std::uint64_t, std::uint64_t) -> Result<std::vector<std::uint8_t>> {
        return fail(ErrorKind::ConnectionReset, "server went away");
    };
    auto outcome = read_exif_fields(failing, 100000, "/dav/x.jpg", kExifByteBudget);
    ASSERT_FALSE(outcome);
    const auto* error = std::get_if<CoreError>(&outcome.error());
    ASSERT_NE(error, nullptr) << reader_text(outcome);
    EXPECT_EQ(error->kind(), ErrorKind::ConnectionReset);
}

// The storage holds less than the recorded size: the reader gets what is
// there and nothing past the short read is asked for again.
TEST(ExifReader, AShortReadEndsTheFile) {
    const std::string whole = jpeg_with_exif("Tavrin", "Q", 0);
    struct Case {
        const char* name;
        std::size_t kept;
        bool finds_fields;
    };
    const std::vector<Case> cases = {
        {"cut after the exif block", whole.size() - 2, true},
        {"cut inside the exif block", 30, false},
        {"nothing there", 0, false},
    };
    for (const auto& c : cases) {
        ServedFile file{whole.substr(0, c.kept)};
        auto outcome = read_exif_fields(file.reader(), 10u << 20, "/dav/short.jpg", kExifByteBudget);
        EXPECT_EQ(static_cast<bool>(outcome), c.finds_fields) << c.name << ": " << reader_text(outcome);
        EXPECT_EQ(file.offsets, std::vector<std::uint64_t>{0}) << c.name;
    }
}

}  // namespace
}  // namespace cloudapi::vfs::exif
