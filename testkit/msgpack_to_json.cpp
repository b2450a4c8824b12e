#include "testkit/msgpack_to_json.h"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace corvantile::testkit {
namespace {

using capture::MsgpackEntry;
using capture::MsgpackType;
using capture::MsgpackValue;

std::string byte_list_text(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() * 5 + 2);
    text.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) text.append(", ");
        char digits[3];
        const auto end = std::to_chars(digits, digits + 3, static_cast<unsigned char>(bytes[i])).ptr;
        text.append(digits, end);
    }
    text.push_back(']');
    return text;
}

}  // namespace

nlohmann::json msgpack_to_json(const MsgpackValue& value) {
    switch (value.type()) {
        case MsgpackType::nil:
        case MsgpackType::binary:
        case MsgpackType::extension: return nullptr;
        case MsgpackType::boolean: return value.boolean();
        case MsgpackType::unsigned_integer: return value.unsigned_integer();
        case MsgpackType::signed_integer: return value.signed_integer();
        case MsgpackType::float32:
        case MsgpackType::float64: {
            const double number = value.floating();
            return std::isfinite(number) ? nlohmann::json(number) : nlohmann::json(nullptr);
        }
        case MsgpackType::string:
            if (value.is_text()) return std::string(value.bytes());
            return byte_list_text(value.bytes());
        case MsgpackType::array: {
            nlohmann::json array = nlohmann::json::array();
            auto& elements = array.get_ref<nlohmann::json::array_t&>();
            elements.reserve(value.elements().size());
            for (const MsgpackValue& element : value.elements()) elements.push_back(msgpack_to_json(element));
            return array;
        }
        case MsgpackType::map: {
            nlohmann::json object = nlohmann::json::object();
            auto& members = object.get_ref<nlohmann::json::object_t&>();
            for (const MsgpackEntry& entry : value.entries()) {
                if (!entry.key.is_text()) continue;
                members.insert_or_assign(std::string(entry.key.bytes()), msgpack_to_json(entry.value));
            }
            return object;
        }
    }
    return nullptr;
}

}  // namespace corvantile::testkit
