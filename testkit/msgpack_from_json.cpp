/*
 * Walks a JSON value depth first and writes each node as it is reached. A container's header goes
 * out before its children, with the count taken from the JSON container, so each child must write
 * exactly one value. Recursion goes as deep as the JSON is nested.
 */
#include "testkit/msgpack_from_json.h"

#include <limits>
#include <string>

namespace corvantile::testkit {

MsgpackWriter& write_json_value(MsgpackWriter& writer, const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null: return writer.nil();
        case Type::boolean: return writer.boolean(value.get<bool>());
        case Type::number_integer: return writer.integer(value.get<std::int64_t>());
        case Type::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            // Values above the signed maximum, such as 9223372036854775808, would turn negative in
            // the cast below, so they go straight to the unsigned 64-bit form.
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return writer.unsigned_integer(number, MsgpackWidth::bits64);
            }
            return writer.integer(static_cast<std::int64_t>(number));
        }
        case Type::number_float: return writer.float64(value.get<double>());
        case Type::string: return writer.string(value.get_ref<const std::string&>());
        case Type::array:
            writer.array(value.size());
            for (const nlohmann::json& element : value) write_json_value(writer, element);
            return writer;
        case Type::object:
            // The count is of pairs, not of keys and values together.
            writer.map(value.size());
            for (const auto& [key, member] : value.items()) {
                writer.string(key);
                write_json_value(writer, member);
            }
            return writer;
        // These kinds end as nil rather than as nothing, so the count of an enclosing array or map
        // still holds.
        case Type::binary:
        case Type::discarded: break;
    }
    return writer.nil();
}

std::vector<std::uint8_t> msgpack_from_json(const nlohmann::json& value) {
    MsgpackWriter writer;
    write_json_value(writer, value);
    return writer.bytes();
}

}  // namespace corvantile::testkit
