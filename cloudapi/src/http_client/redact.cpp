/*
 * Writes form fields as one bracketed list in their order, hiding the whole value when the field's
 * name marks it as secret and passing other values through the text redactor.
 */
#include "http_client/redact.hpp"

#include <fmt/format.h>

#include "kit/text_forms.hpp"

namespace cloudapi::http_client {

using kit::debug_quoted;
using kit::is_secret_name;
using kit::kRedacted;
using kit::redact_text;

std::string redacted_pairs(const FormFields& fields) {
    std::string out = "[";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& [name, value] = fields[i];
        if (i != 0) out += ", ";
        out += fmt::format("({}, {})", debug_quoted(name),
                           is_secret_name(name) ? debug_quoted(kRedacted) : debug_quoted(redact_text(value)));
    }
    out += "]";
    return out;
}

}  // namespace cloudapi::http_client
