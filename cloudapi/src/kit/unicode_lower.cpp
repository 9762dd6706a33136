/*
 * Decodes UTF-8 to UTF-16, lowers it independently of the process's locale and encodes it back;
 * ill-formed input becomes U+FFFD.
 */
#include "kit/unicode_lower.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace cloudapi::kit {

std::string unicode_lower(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string lowered;
    unicode.toUTF8String(lowered);
    return lowered;
}

}  // namespace cloudapi::kit
