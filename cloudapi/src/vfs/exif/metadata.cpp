/*
 * Collects a file's Exif fields as tag names with printed values, letting Exiv2 parse the
 * container through a range reader. The entry's asynchronous reads are wrapped in a blocking
 * callback, and the whole parse runs as a blocking job. The parse and its input share one stop
 * record, so that a failed read or a spent byte budget is reported ahead of whatever Exiv2 made of
 * the missing bytes.
 */
#include "vfs/exif/metadata.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <exiv2/bmffimage.hpp>
#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>
#include <fmt/format.h>

#include "vfs/entry/read.hpp"
#include "kit/runtime.hpp"

namespace cloudapi::vfs::exif {

using kit::CoreError;
using kit::ErrorKind;
using kit::Result;
using kit::Task;
using kit::block_on;
using kit::fail;
using kit::spawn_blocking;
using entry::EntryPtr;
using entry::read_file_range;

namespace {

void prepare_reader() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The reader's warnings would go to standard error, outside the log.
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        // Exiv2's XMP start-up is not thread-safe and parses may overlap, hence the single run
        // before an image is opened.
        Exiv2::XmpParser::initialize();
        // Exiv2 does not recognise HEIF containers until this is switched on.
        Exiv2::enableBMFF(true);
    });
}

std::string container_name(const Exiv2::Image& image) {
    switch (image.imageType()) {
        case Exiv2::ImageType::jpeg: return "JPEG";
        case Exiv2::ImageType::tiff: return "TIFF";
        case Exiv2::ImageType::png: return "PNG";
        case Exiv2::ImageType::webp: return "WebP";
        case Exiv2::ImageType::bmff: return "HEIF";
        default: return image.mimeType();
    }
}

// Strips every quote at both ends, not just one pair, and keeps inner ones: "Canon" in quotes has
// first 1 and last 5, which leaves the five letters. Text made only of quotes becomes empty.
std::string unquoted(std::string text) {
    const auto first = text.find_first_not_of('"');
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of('"');
    return text.substr(first, last - first + 1);
}

// A read that stopped early explains the reader's failure better than the
// reader can.
std::variant<CoreError, ReaderFailure> stopped(const ReadStop& stop, const std::string& name,
                                               std::uint64_t budget, std::string reader_text) {
    if (stop.error) return *stop.error;
    if (stop.budget_spent) {
        return ReaderFailure{fmt::format("no exif data found in the first {} bytes of {}", budget, name)};
    }
    return ReaderFailure{std::move(reader_text)};
}

}  // namespace

ExifOutcome read_exif_fields(RangeReader reader, std::uint64_t size, const std::string& name,
                             std::uint64_t budget) {
    prepare_reader();
    // Declared outside the try because the handlers read it after unwinding has destroyed the
    // image and its input.
    auto stop = std::make_shared<ReadStop>();
    try {
        Exiv2::BasicIo::AutoPtr io(new RangeIo(std::move(reader), size, budget, name, stop));
        Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(io);
        // Opening yields null for an unknown type; throwing sends that case through the same
        // handler, which checks the stop record first.
        if (image.get() == nullptr) throw Exiv2::Error(Exiv2::kerFileContainsUnknownImageType, name);
        image->readMetadata();
        Exiv2::ExifData& data = image->exifData();
        // Empty data may also mean that the reads were cut short, so this goes through the stop
        // record too.
        if (data.empty()) {
            return std::unexpected(
                stopped(*stop, name, budget, "No Exif data found in " + container_name(*image)));
        }
        ExifFields fields;
        for (const auto& datum : data) {
            // Tag names carry no group, so a tag present for both the main image and the thumbnail
            // keeps the later value.
            fields.insert_or_assign(datum.tagName(), unquoted(datum.print(&data)));
        }
        return fields;
    } catch (const Exiv2::AnyError& error) {
        return std::unexpected(stopped(*stop, name, budget, error.what()));
    } catch (const std::exception& error) {
        // The library also throws the standard ones on damaged input (a
        // container size that overflows its sums): the same kind of failure.
        return std::unexpected(stopped(*stop, name, budget, error.what()));
    }
}

Task<ExifOutcome> read_entry_exif(EntryPtr entry) {
    const std::uint64_t size = entry->get_size();
    std::string name = entry->get_path();
    RangeReader reader = [entry](std::uint64_t offset,
                                 std::uint64_t length) -> Result<std::vector<std::uint8_t>> {
        // The runtime refuses new work once it is shutting down.
        try {
            // Blocking here relies on the parse running in the blocking job below, not on a
            // runtime worker.
            return block_on(read_file_range(*entry, offset, length));
        } catch (const std::exception& error) {
            return fail(ErrorKind::Other, error.what());
        }
    };
    // A named job: g++ 12 destroys a capturing lambda made inside a
    // co_await expression twice.
    auto job = [reader = std::move(reader), size, name = std::move(name)]() mutable {
        return read_exif_fields(std::move(reader), size, name, kExifByteBudget);
    };
    co_return co_await spawn_blocking(std::move(job));
}

}  // namespace cloudapi::vfs::exif
