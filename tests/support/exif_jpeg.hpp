// Tiny JPEG and TIFF files for EXIF tests: markers and fields only, no
// picture, which is all an EXIF reader looks at.
#pragma once

#include <cstddef>
#include <string>

namespace cloudapi::testing {

// A JPEG whose EXIF block holds the camera's Make and Model (ASCII),
// followed by a scan of `scan_bytes` bytes (where a picture's data would
// be) and the end marker.
std::string jpeg_with_exif(const std::string& make, const std::string& model,
                           std::size_t scan_bytes = 0);

// A little-endian TIFF file holding only the Make and Model fields, then
// `padding` zero bytes.
std::string tiff_with_make_and_model(const std::string& make, const std::string& model,
                                     std::size_t padding = 0);

// A JPEG with a JFIF header and no EXIF block.
std::string jpeg_without_exif();

}  // namespace cloudapi::testing
