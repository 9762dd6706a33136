#include "kit/nesting_depth.hpp"

#include <vector>

namespace cloudapi::kit {

namespace {

TextPlace place_of(std::string_view text, std::size_t at) {
    TextPlace place;
    for (std::size_t i = 0; i < at && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++place.line;
            place.column = 1;
        } else {
            ++place.column;
        }
    }
    return place;
}

// The position just past the string that opens at `at` with `quote`: a
// basic string (") takes backslash escapes, a literal one (') does not, and
// either may be a multi-line one opened by three quotes. Without an end,
// the end of the text.
std::size_t past_string(std::string_view text, std::size_t at, bool escapes, bool multi_line_allowed) {
    const char quote = text[at];
    const std::string_view triple = quote == '"' ? "\"\"\"" : "'''";
    const bool multi_line = multi_line_allowed && text.substr(at, 3) == triple;
    std::size_t i = at + (multi_line ? 3 : 1);
    while (i < text.size()) {
        const char c = text[i];
        if (escapes && c == '\\') {
            i += 2;
            continue;
        }
        if (c == quote) {
            if (!multi_line) return i + 1;
            if (text.substr(i, 3) == triple) {
                // A closing run may carry up to two more quotes of the content.
                std::size_t end = i + 3;
                while (end < text.size() && end < i + 5 && text[end] == quote) ++end;
                return end;
            }
        }
        if (!multi_line && c == '\n') return i;
        ++i;
    }
    return text.size();
}

}  // namespace

std::optional<TextPlace> json_nesting_beyond(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
            case '"':
                i = past_string(text, i, true, false) - 1;
                break;
            case '[':
            case '{':
                if (++depth > limit) return place_of(text, i);
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return std::nullopt;
}

std::optional<TextPlace> toml_nesting_beyond(std::string_view text, std::size_t limit) {
    // One open bracket: what it is, and the parts of the dotted key whose
    // value it opened (they count as levels as long as it is open).
    struct Frame {
        char kind;  // '[' array, '{' inline table, 'H' table header
        std::size_t key_dots;
    };
    std::vector<Frame> frames;
    bool key_mode = true;
    std::size_t key_dots = 0;     // dots of the key being read, or whose value is
    std::size_t carried = 0;      // key dots of the open frames
    std::size_t table_depth = 0;  // levels of the last table header
    const auto too_deep = [&] { return frames.size() + table_depth + carried + key_dots > limit; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '"':
            case '\'':
                i = past_string(text, i, c == '"', !key_mode) - 1;
                break;
            case '#':
                while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
                break;
            case '\n':
                if (frames.empty()) {
                    key_mode = true;
                    key_dots = 0;
                }
                break;
            case '.':
                if (!key_mode) break;
                ++key_dots;
                if (too_deep()) return place_of(text, i);
                break;
            case '=':
                if (key_mode) key_mode = false;
                break;
            case ',':
                key_dots = 0;
                if (!frames.empty() && frames.back().kind == '{') key_mode = true;
                break;
            case '[':
            case '{': {
                const bool header = key_mode && c == '[' && (frames.empty() || frames.back().kind == 'H');
                if (header) {
                    if (frames.empty()) table_depth = 0;
                    frames.push_back({'H', 0});
                } else {
                    frames.push_back({c, key_dots});
                    carried += key_dots;
                    key_dots = 0;
                    key_mode = c == '{';
                }
                if (too_deep()) return place_of(text, i);
                break;
            }
            case ']':
            case '}':
                if (frames.empty()) break;
                if (frames.back().kind == 'H') {
                    frames.pop_back();
                    if (frames.empty()) {
                        table_depth = key_dots + 1;
                        key_dots = 0;
                    }
                    break;
                }
                carried -= frames.back().key_dots;
                key_dots = frames.back().key_dots;
                frames.pop_back();
                key_mode = false;
                break;
            default:
                break;
        }
    }
    return std::nullopt;
}

}  // namespace cloudapi::kit
