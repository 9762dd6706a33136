/*
 * Turns the header's value into groups of condition lists and decides whether those groups hold
 * for resource states that the caller looks up. A single cursor moves forward over the text:
 * parse_if_header reads the tags and opening brackets, and parse_list continues from the same
 * position up to the closing bracket. A departure from the grammar at either level discards the
 * whole result, so callers don't see half a header. Evaluation is an "or" over lists and an "and"
 * within one list.
 */
#include "net/webdav/if_header.hpp"

#include <algorithm>

namespace cloudapi::net::webdav {

namespace {

// Views the text without owning it, so the header value must outlive the reader. The position
// never passes the end of the text, which keeps the subtraction in take_word from wrapping around.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    void skip_blanks() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
    }
    bool at_end() {
        skip_blanks();
        return pos_ >= text_.size();
    }
    char peek() {
        skip_blanks();
        return pos_ < text_.size() ? text_[pos_] : '\0';
    }
    bool take(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    // Setting bit 0x20 folds the case of ASCII letters: 'N' (0x4E) and 'n' (0x6E) both become
    // 0x6E. When the word is absent, only blanks have been consumed.
    bool take_word(std::string_view word) {
        skip_blanks();
        if (text_.size() - pos_ < word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            if ((text_[pos_ + i] | 0x20) != (word[i] | 0x20)) return false;
        }
        pos_ += word.size();
        return true;
    }
    // Text up to the closing character, which is consumed.
    std::optional<std::string> until(char close) {
        // Blanks are not skipped here, so the text between the brackets is kept exactly. "<>"
        // gives an empty string, not an absent one, and the callers decide whether that is
        // acceptable.
        const auto end = text_.find(close, pos_);
        if (end == std::string_view::npos) return std::nullopt;
        std::string out(text_.substr(pos_, end - pos_));
        pos_ = end + 1;
        return out;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Expects the opening bracket to be consumed already and stops just past the closing one.
std::optional<IfList> parse_list(Reader& in) {
    IfList list;
    while (!in.take(')')) {
        if (in.at_end()) return std::nullopt;
        IfCondition condition;
        condition.negated = in.take_word("Not");
        if (in.take('<')) {
            auto token = in.until('>');
            if (!token || token->empty()) return std::nullopt;
            condition.value = std::move(*token);
        } else if (in.take('[')) {
            auto tag = in.until(']');
            if (!tag || tag->empty()) return std::nullopt;
            condition.is_etag = true;
            condition.value = std::move(*tag);
        } else {
            return std::nullopt;
        }
        list.conditions.push_back(std::move(condition));
    }
    // "()" is refused: all_of over no conditions would be true and make the whole header hold.
    if (list.conditions.empty()) return std::nullopt;
    return list;
}

std::string_view without_weak_mark(std::string_view tag) {
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
}

bool condition_holds(const IfCondition& condition, const IfResourceState& state) {
    bool holds = false;
    if (condition.is_etag) {
        holds = state.etag && without_weak_mark(*state.etag) == without_weak_mark(condition.value);
    } else {
        holds = std::find(state.lock_tokens.begin(), state.lock_tokens.end(), condition.value) !=
                state.lock_tokens.end();
    }
    // Negation flips the result. For a resource without an entity tag, a plain tag condition
    // therefore fails and a "Not" one succeeds.
    return holds != condition.negated;
}

}  // namespace

std::optional<std::vector<IfGroup>> parse_if_header(std::string_view value) {
    Reader in(value);
    std::vector<IfGroup> groups;
    // Unset until the first item fixes the form: an untagged list followed by a tag is refused.
    std::optional<bool> tagged;
    while (!in.at_end()) {
        if (in.take('<')) {
            auto resource = in.until('>');
            if (!resource || tagged == false) return std::nullopt;
            tagged = true;
            groups.push_back(IfGroup{std::move(*resource), {}});
        } else if (in.take('(')) {
            // Only the first list of an untagged header opens a group. In "<a> (<t1>) (<t2>)" both
            // lists join the group of a, because lists go to the last group.
            if (!tagged.has_value()) {
                tagged = false;
                groups.emplace_back();
            }
            auto list = parse_list(in);
            if (!list) return std::nullopt;
            groups.back().lists.push_back(std::move(*list));
        } else {
            return std::nullopt;
        }
    }
    if (groups.empty()) return std::nullopt;
    for (const IfGroup& group : groups) {
        if (group.lists.empty()) return std::nullopt;
    }
    return groups;
}

bool if_header_holds(const std::vector<IfGroup>& groups,
                     const std::function<IfResourceState(const std::optional<std::string>&)>& state_of) {
    for (const IfGroup& group : groups) {
        // Looked up once per group and shared by its lists. The first list that holds ends the
        // search, so later groups may never be looked up.
        const IfResourceState state = state_of(group.resource);
        for (const IfList& list : group.lists) {
            const bool all = std::all_of(list.conditions.begin(), list.conditions.end(),
                                         [&](const IfCondition& c) { return condition_holds(c, state); });
            if (all) return true;
        }
    }
    return false;
}

std::vector<std::string> submitted_tokens(const std::vector<IfGroup>& groups) {
    std::vector<std::string> tokens;
    for (const IfGroup& group : groups) {
        for (const IfList& list : group.lists) {
            for (const IfCondition& condition : list.conditions) {
                // Tokens under "Not" are included as well, and repeated ones stay repeated, in
                // header order.
                if (!condition.is_etag) tokens.push_back(condition.value);
            }
        }
    }
    return tokens;
}

}  // namespace cloudapi::net::webdav
