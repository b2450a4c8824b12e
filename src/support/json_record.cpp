/*
 * Turns received text into nlohmann values under stricter rules than the library's own, then reads
 * typed values out of them; a fault comes back as one line of text. parse_json drives nlohmann's
 * event parser over a byte-counting cursor, and a builder receives the events, grows the value in
 * place and stops the parse by returning false. Cursor and builder share one byte counter that
 * lives in parse_json. The read functions and RecordReader work later, on the finished value, so
 * their faults carry no position.
 */
#include "support/json_record.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "support/text.h"

namespace corvantile {
namespace {

using Json = nlohmann::json;

constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view RECURSION_LIMIT_EXCEEDED = "recursion limit exceeded";
// The name and the closing backtick are appended in key().
constexpr std::string_view DUPLICATE_FIELD = "duplicate field `";
// Begins with the backtick that closes the number quoted in number_float.
constexpr std::string_view INTEGER_OUT_OF_RANGE = "`, expected an integer within 64 bits";

// Reads the text one byte at a time like a pointer and remembers how many bytes the parser has
// consumed, so that faults found by the handler (which nlohmann does not locate) get a position.
class CountingCursor {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    // The parser copies cursors freely; the copies share the counter through the pointer, so the
    // counter must outlive them.
    CountingCursor(const char* at, const char* begin, std::size_t* consumed)
        : at_(at), begin_(begin), consumed_(consumed) {}

    // The count is stored on reading, not on stepping, so the end cursor, which is not read,
    // leaves it alone. Adding 1 includes the byte just read: reading offset 0 stores 1.
    char operator*() const {
        *consumed_ = static_cast<std::size_t>(at_ - begin_) + 1;
        return *at_;
    }
    CountingCursor& operator++() {
        ++at_;
        return *this;
    }
    CountingCursor operator++(int) {
        CountingCursor before = *this;
        ++at_;
        return before;
    }
    // The parser's `!=` test against the end cursor is derived from this operator in C++20.
    bool operator==(const CountingCursor& other) const { return at_ == other.at_; }

private:
    const char* at_;
    const char* begin_;
    std::size_t* consumed_;
};

// " at line L column C" for the position after `consumed` bytes, counted as the parser counts.
std::string position_suffix(std::string_view text, std::size_t consumed) {
    // At the end of input nlohmann counts the end itself as one more character, so `consumed` can
    // exceed the text by one; the clamp bounds the line count, while the column keeps the extra
    // step.
    const std::string_view read = text.substr(0, std::min(consumed, text.size()));
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
    const std::size_t last_newline = read.rfind('\n');
    const std::size_t column = last_newline == std::string_view::npos ? consumed : consumed - last_newline - 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// nlohmann's own description without its exception tag, its position prefix and the echo of the
// token it stopped at (which may be long or not even UTF-8), in one line.
std::string describe_parser_fault(const nlohmann::detail::exception& fault, const std::string& last_token) {
    std::string description = fault.what();
    if (const std::size_t tag_end = description.find("] "); description.starts_with("[json.exception.") &&
                                                            tag_end != std::string::npos) {
        description.erase(0, tag_end + 2);
    }
    if (description.starts_with("parse error")) {
        if (const std::size_t colon = description.find(": "); colon != std::string::npos) {
            description.erase(0, colon + 2);
        }
    }
    // Has to match nlohmann's wording exactly, and has to be removed before one_line runs, since
    // escaping could change the token and the search would then miss it. Without a match the
    // description stays whole.
    const std::string echo = "; last read: '" + last_token + "'";
    if (const std::size_t at = description.find(echo); at != std::string::npos) description.erase(at, echo.size());
    return one_line(description);
}

// Builds the value like nlohmann's DOM parser, with the extra refusals of parse_json.
class StrictBuilder {
public:
    // Keeps a reference to the counter, not a copy, so that refuse() sees how far the cursor has
    // come at that moment.
    StrictBuilder(std::string_view text, const std::size_t& consumed) : text_(text), consumed_(consumed) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t& written) {
        // nlohmann falls back to a double when an integer fits neither 64-bit type, so a number
        // written without a point or exponent arrives here just when it is too large.
        // 18446744073709551616 is refused; 1e3 is kept as a float.
        if (written.find_first_of(".eE") == std::string::npos) {
            return refuse("invalid value: integer `" + written + std::string(INTEGER_OUT_OF_RANGE));
        }
        return put(Json(value));
    }
    bool string(Json::string_t& value) { return put(Json(std::move(value))); }
    // JSON text cannot produce this event, but the event interface requires the method.
    bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& name) {
        // The parser reports keys inside an object, so the innermost open container is one.
        // try_emplace creates a null member for the coming value and leaves an existing member
        // untouched: `{"a":1,"a"` is refused at column 10, the closing quote of the second name.
        auto [slot, inserted] = open_.back()->get_ref<Json::object_t&>().try_emplace(std::move(name));
        if (!inserted) return refuse(std::string(DUPLICATE_FIELD) + one_line(slot->first) + "`");
        member_slot_ = &slot->second;
        return true;
    }

    bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& fault) {
        // Once the root is finished, the strict parser can fail just on what follows it, so
        // nlohmann's description of the stray token is replaced.
        const std::string description = root_complete_ ? std::string(TRAILING_CHARACTERS)
                                                       : describe_parser_fault(fault, last_token);
        error_ = description + position_suffix(text_, position);
        return false;
    }

    // Moves the root out, so it can be called once, after the parser has returned.
    Result<Json> finish(bool parsed) {
        if (!parsed) return fail(error_);
        return std::move(root_);
    }

private:
    // Places a value where the parser is: the root, the next array element, or the member just keyed.
    Json* place(Json value) {
        // An empty stack means the root, since a second value after it is a parser error and does
        // not reach the builder.
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& container = *open_.back();
        if (container.is_array()) {
            // Growing an array may move its elements, but an open container is the last element of
            // its parent and the parent grows again only after it is closed, so the pointers in
            // open_ stay valid.
            container.get_ref<Json::array_t&>().push_back(std::move(value));
            return &container.get_ref<Json::array_t&>().back();
        }
        *member_slot_ = std::move(value);
        // Nested objects overwrite the slot, which does no harm: the outer member has been placed
        // by then, and the next one is preceded by its own key.
        return member_slot_;
    }

    bool put(Json value) {
        place(std::move(value));
        if (open_.empty()) root_complete_ = true;
        return true;
    }

    bool open(Json container) {
        // Checked before the container is placed: with 128 containers open, the 129th is refused.
        if (open_.size() >= MAX_JSON_NESTING) return refuse(std::string(RECURSION_LIMIT_EXCEEDED));
        open_.push_back(place(std::move(container)));
        return true;
    }

    bool close() {
        open_.pop_back();
        if (open_.empty()) root_complete_ = true;
        return true;
    }

    bool refuse(std::string description) {
        error_ = std::move(description) + position_suffix(text_, consumed_);
        return false;
    }

    std::string_view text_;
    const std::size_t& consumed_;
    Json root_;
    // The path from the root to the innermost open container. It points into root_, so the builder
    // must not be moved or copied during a parse.
    std::vector<Json*> open_;
    Json* member_slot_ = nullptr;
    bool root_complete_ = false;
    std::string error_;
};

// Scalars are quoted with their value; arrays and objects are named by type alone, which keeps the
// line short whatever they hold.
std::string describe_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + write_json(value) + "`";
        case Json::value_t::number_float: return "floating point `" + write_json(value) + "`";
        // The JSON form escapes control characters but leaves DEL, C1 and the separators as they are.
        case Json::value_t::string: return "string " + one_line(write_json(value));
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        case Json::value_t::binary:
        case Json::value_t::discarded: break;
    }
    return "binary";
}

// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`"
std::string expected_names(std::span<const std::string_view> names) {
    // The list form starts at three names; two are joined by "or".
    std::string text = names.size() > 2 ? "expected one of " : "expected ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += names.size() == 2 ? " or " : ", ";
        text += "`";
        text += names[i];
        text += "`";
    }
    return text;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
    return "unknown variant `" + one_line(name) + "`, " + expected_names(variants);
}

// Any JSON integer as a signed 128-bit value, or nullopt for every other value.
std::optional<__int128> integer_of(const Json& value) {
    // 128 bits hold both 64-bit ranges, so one value type serves signed and unsigned storage
    // without wrapping.
    if (value.type() == Json::value_t::number_unsigned) return value.get<Json::number_unsigned_t>();
    if (value.type() == Json::value_t::number_integer) return value.get<Json::number_integer_t>();
    return std::nullopt;
}

template <class T>
Result<T> read_integer(const Json& value, std::string_view expected) {
    const std::optional<__int128> integer = integer_of(value);
    if (!integer) return fail(invalid_type(value, expected));
    // Both limits widen to 128 bits, so signs are not mixed: -1 read as u64 is below 0 and
    // 2147483648 read as i32 is above 2147483647, and each gives invalid_value.
    if (*integer < std::numeric_limits<T>::min() || *integer > std::numeric_limits<T>::max()) {
        return fail(invalid_value(value, expected));
    }
    return static_cast<T>(*integer);
}

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text) {
    // Declared before the builder and cursors because they refer to it.
    std::size_t consumed = 0;
    StrictBuilder builder(text, consumed);
    const char* begin = text.data();
    const bool parsed = Json::sax_parse(CountingCursor(begin, begin, &consumed),
                                        CountingCursor(begin + text.size(), begin, &consumed), &builder,
                                        Json::input_format_t::json, /*strict=*/true);
    return builder.finish(parsed);
}

std::string write_json(const nlohmann::json& value) {
    // -1 means no line breaks or indentation, and `false` leaves non-ASCII text unescaped. With
    // the library's default error handler, invalid UTF-8 would throw here.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return "invalid type: " + describe_value(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const nlohmann::json& value, std::string_view expected) {
    return "invalid value: " + describe_value(value) + ", expected " + std::string(expected);
}

Result<std::uint64_t> read_u64(const nlohmann::json& value) { return read_integer<std::uint64_t>(value, "u64"); }
Result<std::uint32_t> read_u32(const nlohmann::json& value) { return read_integer<std::uint32_t>(value, "u32"); }
Result<std::int64_t> read_i64(const nlohmann::json& value) { return read_integer<std::int64_t>(value, "i64"); }
Result<std::int32_t> read_i32(const nlohmann::json& value) { return read_integer<std::int32_t>(value, "i32"); }

Result<std::string> read_string(const nlohmann::json& value) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    return value.get<std::string>();
}

Result<std::size_t> read_variant(const nlohmann::json& value, std::string_view enum_name,
                                 std::span<const std::string_view> variants) {
    const auto index_of = [&](std::string_view name) -> Result<std::size_t> {
        const auto found = std::find(variants.begin(), variants.end(), name);
        if (found == variants.end()) return fail(unknown_variant(name, variants));
        return static_cast<std::size_t>(found - variants.begin());
    };
    if (value.is_string()) return index_of(value.get_ref<const std::string&>());
    if (!value.is_object()) return fail(invalid_type(value, "enum " + std::string(enum_name)));
    // Also refuses the empty object, so begin() below has a member to refer to.
    if (value.size() != 1) return fail(invalid_value(value, "an object with a single member"));
    const auto& [name, content] = *value.get_ref<const Json::object_t&>().begin();
    // The content is checked before the name: {"friend":1} is reported as a wrong type, not as an
    // unknown variant.
    if (!content.is_null()) return fail(invalid_type(content, "null"));
    return index_of(name);
}

RecordReader::RecordReader(const nlohmann::json& value, std::string_view record_name,
                           std::span<const std::string_view> members)
    : members_(members), values_(members.size(), nullptr) {
    if (value.is_object()) {
        // Members come in key order, so of several unknown names the first in byte order is
        // reported, not the first in the text.
        for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
            const auto declared = std::find(members.begin(), members.end(), name);
            if (declared == members.end()) {
                error_ = "unknown field `" + one_line(name) + "`, " + expected_names(members);
                return;
            }
            values_[static_cast<std::size_t>(declared - members.begin())] = &member;
        }
    } else if (value.is_array()) {
        const auto& elements = value.get_ref<const Json::array_t&>();
        if (elements.size() > members.size()) {
            error_ = "invalid length " + std::to_string(elements.size()) + ", expected struct " +
                     std::string(record_name) + " with at most " + std::to_string(members.size()) + " elements";
            return;
        }
        // Positions stand for names; slots past the last element stay null and read as absent.
        for (std::size_t i = 0; i < elements.size(); ++i) values_[i] = &elements[i];
    } else {
        error_ = invalid_type(value, "struct " + std::string(record_name));
    }
}

const nlohmann::json* RecordReader::find(std::string_view member) const {
    // An undeclared name gives the same nullptr as an absent member, so required() would report it
    // as missing.
    const auto declared = std::find(members_.begin(), members_.end(), member);
    if (declared == members_.end()) return nullptr;
    return values_[static_cast<std::size_t>(declared - members_.begin())];
}

std::string RecordReader::missing_field(std::string_view member) {
    return "missing field `" + std::string(member) + "`";
}

}  // namespace corvantile
