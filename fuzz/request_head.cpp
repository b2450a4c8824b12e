// Feeds arbitrary bytes to the request head reader, in uneven pieces, and to the head validator.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/handshake.h"
#include "testkit/one_line.h"

using namespace corvantile;
using namespace corvantile::bridge;

namespace {

bool is_lower_hex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Whatever the segmentation, the reader finds the input up to its first empty line, if that
    // fits in the limit, and refuses it as too large otherwise.
    const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 700;
    RequestHeadReader reader;
    RequestHeadReader::Progress progress = RequestHeadReader::Progress::incomplete;
    for (std::size_t at = 0; at < size && progress == RequestHeadReader::Progress::incomplete; at += piece) {
        progress = reader.add(input.substr(at, piece));
    }
    const std::size_t end = input.find("\r\n\r\n");
    const bool fits = end != std::string_view::npos && end + 4 <= MAX_HANDSHAKE_BYTES;
    if (progress == RequestHeadReader::Progress::complete) {
        if (!fits || reader.head() != input.substr(0, end + 4)) __builtin_trap();
    } else if (fits) {
        __builtin_trap();  // a head that fits must be found
    } else if (progress == RequestHeadReader::Progress::incomplete && size >= MAX_HANDSHAKE_BYTES) {
        __builtin_trap();  // so many bytes without an end are too large
    }

    const Result<UpgradeRequest> request = validate_request_head(input);
    if (request) {
        if (request->key.empty() || request->key.size() > 128) __builtin_trap();
        if (request->route == Route::session && (request->ticket.size() != 64 || !is_lower_hex(request->ticket))) {
            __builtin_trap();
        }
        if (request->route == Route::bootstrap && !request->ticket.empty()) __builtin_trap();
    } else if (request.error().empty() || !testkit::is_one_line(request.error())) {
        __builtin_trap();
    }
    return 0;
}
