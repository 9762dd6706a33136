/*
 * Fills placeholders in a text with one pass per variable in key order, so a value put in by an
 * earlier pass can itself be filled by a later one.
 */
#include "webhooks/webhook_event.hpp"

namespace cloudapi::webhooks {

std::string render_template(std::string text, const std::map<std::string, std::string>& variables) {
    for (const auto& [name, value] : variables) {
        const std::string placeholder = "{" + name + "}";
        std::string out;
        std::size_t at = 0;
        while (true) {
            const std::size_t found = text.find(placeholder, at);
            if (found == std::string::npos) break;
            out.append(text, at, found - at);
            out += value;
            // The value goes to out, so this pass never searches it again.
            at = found + placeholder.size();
        }
        out.append(text, at, std::string::npos);
        text = std::move(out);
    }
    return text;
}

}  // namespace cloudapi::webhooks
