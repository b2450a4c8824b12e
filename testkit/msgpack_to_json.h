#pragma once
// Decoded MessagePack as a JSON value: the reference the plug-in's direct JSON writer is checked
// against, and the value path the benchmarks weigh it with.

#include <nlohmann/json.hpp>

#include "capture/msgpack.h"

namespace corvantile::testkit {

// nil, binary and extension become null; a float that is not finite becomes null; a string that is
// not valid UTF-8 becomes the text of its byte list ("[255, 1]"); a map keeps only its entries whose
// key is a valid UTF-8 string, a later entry replacing an earlier one with the same key.
nlohmann::json msgpack_to_json(const capture::MsgpackValue& value);

}  // namespace corvantile::testkit
