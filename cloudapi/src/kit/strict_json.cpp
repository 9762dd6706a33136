/*
 * Parses text into an ordered JSON value through SAX callbacks, and supplies the writers and the
 * helpers that the typed readers call. During a parse, a stack of frames tracks the open
 * containers: opening one places it in its parent and pushes a frame, closing it pops the frame,
 * and a scalar lands in the container on top. A callback that returns false stops the parse and
 * leaves its text in the builder, from which the error result is made.
 */
#include "strict_json.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "kit/nesting_depth.hpp"
#include "kit/text_forms.hpp"

namespace cloudapi::kit {

namespace {

// Nesting deeper than kMaxNesting is refused: the value's copy and dump
// recurse.
constexpr std::size_t kMaxDepth = kMaxNesting;

// Builds an ordered_json like the library's own DOM builder, but refuses a
// key that its object already has.
class StrictBuilder {
public:
    using number_integer_t = OrderedJson::number_integer_t;
    using number_unsigned_t = OrderedJson::number_unsigned_t;
    using number_float_t = OrderedJson::number_float_t;
    using string_t = OrderedJson::string_t;
    using binary_t = OrderedJson::binary_t;

    explicit StrictBuilder(OrderedJson& root) : root_(root) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(number_integer_t v) { return put(v); }
    bool number_unsigned(number_unsigned_t v) { return put(v); }
    // The parser also reports an integer literal too large for 64 bits here, so
    // 18446744073709551616 becomes a float and the integer readers refuse it.
    bool number_float(number_float_t v, const string_t&) { return put(v); }
    bool string(string_t& v) { return put(std::move(v)); }
    bool binary(binary_t& v) { return put(OrderedJson::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(OrderedJson::object()); }
    bool start_array(std::size_t) { return open(OrderedJson::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        // The set belongs to the innermost open object, so {"a":{"a":1}} passes while
        // {"a":1,"a":2} stops at the second key. The insert copies k, which leaves it intact for
        // the error text and the move below.
        if (!frames_.back().keys.insert(k).second) {
            error_ = fmt::format("duplicate key {}", debug_quoted(k));
            return false;
        }
        pending_key_ = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = ex.what();
        error_id_ = ex.id;
        return false;
    }

    const std::string& error() const { return error_; }
    // Stays 0 when the builder itself refused the input (duplicate key or depth); otherwise it is
    // the parser's exception id.
    int error_id() const { return error_id_; }

private:
    struct Frame {
        // Points into the tree under root_. It stays valid while the frame is open because new
        // values go only to the innermost container, so the vector holding this one cannot grow
        // until the frame is popped.
        OrderedJson* value;
        std::unordered_set<std::string> keys;
    };

    // Places `v` where the parser is and returns where it landed.
    OrderedJson* place(OrderedJson&& v) {
        if (frames_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        OrderedJson& parent = *frames_.back().value;
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        // The key is known to be new, so append without the linear lookup.
        auto& members = parent.get_ref<OrderedJson::object_t&>();
        members.emplace_back(std::move(pending_key_), std::move(v));
        return &members.back().second;
    }

    bool put(OrderedJson&& v) {
        place(std::move(v));
        return true;
    }

    bool open(OrderedJson&& container) {
        // Checked before placing: with kMaxDepth containers already open, one more is refused.
        if (frames_.size() >= kMaxDepth) {
            error_ = fmt::format("nesting deeper than {} levels", kMaxDepth);
            return false;
        }
        // place runs before the push, so the container lands in its parent rather than in itself.
        frames_.push_back(Frame{place(std::move(container)), {}});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    OrderedJson& root_;
    std::vector<Frame> frames_;
    // Holds a member's name from key() until place() moves it into the object together with its
    // value.
    std::string pending_key_;
    std::string error_;
    int error_id_ = 0;
};

Result<std::string> dump_json(const OrderedJson& value, int indent) {
    try {
        // The strict handler throws on invalid UTF-8, which the catch turns into a failed Result.
        // A negative indent yields a single line.
        return value.dump(indent, ' ', false, OrderedJson::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        return fail(json_error(e));
    }
}

}  // namespace

Result<OrderedJson> parse_strict_json(std::string_view text, ErrorKind kind) {
    OrderedJson root;
    StrictBuilder builder(root);
    bool ok = false;
    try {
        // The last argument makes the parser demand the end of input after the value, so "1 2"
        // fails.
        ok = OrderedJson::sax_parse(text.begin(), text.end(), &builder,
                                    nlohmann::detail::input_format_t::json, true);
    } catch (const nlohmann::json::exception& e) {
        return fail(kind == ErrorKind::JsonError ? json_error(e) : make_error(kind, e.what()));
    }
    if (!ok) {
        if (kind == ErrorKind::JsonError) {
            // Only JsonError carries the numeric id along with the text; other kinds get the text
            // alone.
            return fail(CoreError(kind, FacilityError{builder.error_id(), builder.error()}));
        }
        return fail(make_error(kind, builder.error()));
    }
    return root;
}

Result<std::string> dump_pretty_json(const OrderedJson& value) { return dump_json(value, 2); }

Result<std::string> dump_compact_json(const OrderedJson& value) { return dump_json(value, -1); }

const OrderedJson* record_field(const OrderedJson& record, std::string_view key,
                                std::size_t index) {
    const OrderedJson* field = nullptr;
    if (record.is_object()) {
        auto it = record.find(key);
        if (it != record.end()) {
            field = &*it;
        }
    } else if (record.is_array() && index < record.size()) {
        field = &record[index];
    }
    // The result points into the record, so it must not outlive it.
    return field && !field->is_null() ? field : nullptr;
}

VoidResult expect_record(const OrderedJson& value, std::string_view what, bool allow_array,
                         ErrorKind kind) {
    if (value.is_object() || (allow_array && value.is_array())) {
        return {};
    }
    return fail(json_detail::wrong_kind(kind, what, allow_array ? "an object or an array" : "an object",
                                        value));
}

namespace json_detail {

std::string kind_of(const OrderedJson& value) {
    switch (value.type()) {
        case OrderedJson::value_t::null: return "null";
        case OrderedJson::value_t::boolean: return value.get<bool>() ? "true" : "false";
        case OrderedJson::value_t::number_integer:
        case OrderedJson::value_t::number_unsigned:
        // Numbers are shown in full, as in "the number 1.5"; strings and containers are named by
        // kind only, which keeps their content out of error texts.
        case OrderedJson::value_t::number_float: return "the number " + value.dump();
        case OrderedJson::value_t::string: return "a string";
        case OrderedJson::value_t::object: return "an object";
        case OrderedJson::value_t::array: return "an array";
        default: return "a binary value";
    }
}

CoreError wrong_kind(ErrorKind kind, std::string_view what, std::string_view expected,
                     const OrderedJson& value) {
    return make_error(kind, fmt::format("{}: expected {}, got {}", what, expected, kind_of(value)));
}

CoreError out_of_range(ErrorKind kind, std::string_view what, std::string_view min,
                       std::string_view max, const OrderedJson& value) {
    return make_error(kind, fmt::format("{}: expected an integer from {} to {}, got {}", what, min,
                                        max, value.dump()));
}

std::string element_name(std::string_view what, std::size_t index) {
    // Nested vectors stack the suffixes: element 0 of ids[2] is named ids[2][0].
    return fmt::format("{}[{}]", what, index);
}

std::optional<std::int64_t> as_signed(const OrderedJson& value) {
    // Tested first because is_number_integer is also true for unsigned values. The limit check
    // must precede the cast: 9223372036854775808 is one past the signed maximum and gives nullopt.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

std::optional<std::uint64_t> as_unsigned(const OrderedJson& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    // Accepts a non-negative number held in signed form; -1 gives nullopt instead of wrapping to a
    // huge value.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

}  // namespace json_detail

}  // namespace cloudapi::kit
