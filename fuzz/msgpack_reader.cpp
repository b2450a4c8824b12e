// Decodes arbitrary bytes as a response would be decoded, converts the value to JSON and writes it:
// no input may crash, allocate without bound, or give a JSON value the writer refuses, and a
// refusal is one line.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "capture/marker_scan.h"
#include "capture/msgpack.h"
#include "testkit/msgpack_to_json.h"
#include "testkit/one_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)corvantile::capture::scan_response_markers(bytes);
    const auto document = corvantile::capture::decode_msgpack(bytes);
    if (!document) {
        if (document.error().empty() || !corvantile::testkit::is_one_line(document.error())) __builtin_trap();
        return 0;
    }
    const std::string text = corvantile::testkit::msgpack_to_json(document->root()).dump();
    (void)text;
    return 0;
}
