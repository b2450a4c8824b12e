#pragma once
// Response fixtures written as JSON and turned into MessagePack with the fixture writer: objects
// become maps in the JSON value's key order, integers take their smallest form, other numbers are
// 64-bit floats. Shapes JSON cannot express (integer keys, repeated keys, invalid UTF-8) are written
// with MsgpackWriter directly, and a JSON value can be appended to such a writer.

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/msgpack_writer.h"

namespace corvantile::testkit {

MsgpackWriter& write_json_value(MsgpackWriter& writer, const nlohmann::json& value);
std::vector<std::uint8_t> msgpack_from_json(const nlohmann::json& value);

}  // namespace corvantile::testkit
