#include "support/exif_jpeg.hpp"

#include <cstdint>

namespace cloudapi::testing {

namespace {

void put16be(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xFF);
}

void put16le(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

void put32le(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// One marker segment: the marker, its length (counting itself) and data.
void segment(std::string& out, std::uint8_t marker, const std::string& data) {
    out += '\xFF';
    out += static_cast<char>(marker);
    put16be(out, static_cast<std::uint16_t>(data.size() + 2));
    out += data;
}

}  // namespace

// One directory of two ASCII fields. A text of up to 4 bytes (its NUL
// counted) sits in the field itself, a longer one after the directory.
std::string tiff_with_make_and_model(const std::string& make, const std::string& model,
                                     std::size_t padding) {
    std::string tiff = "II*";
    tiff += '\0';
    put32le(tiff, 8);
    put16le(tiff, 2);
    const std::string values[] = {make + '\0', model + '\0'};
    const std::uint16_t tags[] = {0x010F, 0x0110};
    std::uint32_t offset = 8 + 2 + 2 * 12 + 4;
    std::string texts;
    for (int i = 0; i < 2; ++i) {
        put16le(tiff, tags[i]);
        put16le(tiff, 2);
        put32le(tiff, static_cast<std::uint32_t>(values[i].size()));
        if (values[i].size() <= 4) {
            tiff += values[i] + std::string(4 - values[i].size(), '\0');
        } else {
            put32le(tiff, offset + static_cast<std::uint32_t>(texts.size()));
            texts += values[i];
        }
    }
    put32le(tiff, 0);
    return tiff + texts + std::string(padding, '\0');
}

std::string jpeg_with_exif(const std::string& make, const std::string& model,
                           std::size_t scan_bytes) {
    std::string jpeg = "\xFF\xD8";
    segment(jpeg, 0xE1, std::string("Exif\0\0", 6) + tiff_with_make_and_model(make, model));
    // Start of scan: one component; readers of metadata stop here.
    segment(jpeg, 0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6));
    jpeg.append(scan_bytes, '\x00');
    jpeg += "\xFF\xD9";
    return jpeg;
}

std::string jpeg_without_exif() {
    std::string jpeg = "\xFF\xD8";
    segment(jpeg, 0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
    jpeg += "\xFF\xD9";
    return jpeg;
}

}  // namespace cloudapi::testing
