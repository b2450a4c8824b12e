// Decoding, unmasking and UTF-8 validation of the largest client text frame, beside a plain copy of
// the same bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bridge/frame_codec.h"
#include "support/utf8.h"
#include "testkit/ws_client.h"

namespace {

using corvantile::bridge::Frame;
using corvantile::bridge::MAX_CLIENT_PAYLOAD;

// JSON as the web app sends it: ASCII structure with Japanese names and some accented, symbol and
// emoji text, about a third of the bytes outside ASCII.
std::string mixed_text() {
    // The literal is split after \xA9 because a hex escape takes in every hex digit that follows,
    // and the "e" of the next word is one.
    const std::string piece =
        "{\"trained_chara_id\":1234,\"name\":\"\xE3\x82\xB9\xE3\x83\x9A\xE3\x82\xB7\xE3\x83\xA3\xE3\x83\xAB"
        "\xE3\x82\xA6\xE3\x82\xA3\xE3\x83\xBC\xE3\x82\xAF\",\"note\":\"Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e "
        "\xE2\x9C\x93 \xF0\x9F\x90\x8E\",\"rank\":\"S\"},";
    std::string text;
    while (text.size() + piece.size() <= MAX_CLIENT_PAYLOAD) text += piece;
    // Spaces bring the text to exactly MAX_CLIENT_PAYLOAD bytes; filling up with part of a piece
    // could cut a multi-byte character and make the text invalid UTF-8.
    text.append(MAX_CLIENT_PAYLOAD - text.size(), ' ');
    return text;
}

std::string ascii_text() {
    const std::string piece = "{\"trained_chara_id\":1234,\"rank\":\"S\",\"factor_id_array\":[101,2302,30104]},";
    std::string text;
    while (text.size() + piece.size() <= MAX_CLIENT_PAYLOAD) text += piece;
    text.append(MAX_CLIENT_PAYLOAD - text.size(), ' ');
    return text;
}

// Both texts are built on the first call and kept for the whole run, so the returned reference
// stays valid. The benchmarks call this before their timed loops.
const std::string& text_of(const benchmark::State& state) {
    static const std::string mixed = mixed_text();
    static const std::string ascii = ascii_text();
    return state.range(0) == 0 ? mixed : ascii;
}

void label(benchmark::State& state) {
    // Only payload bytes count, not the frame header, so the rates of all four benchmarks compare
    // directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * MAX_CLIENT_PAYLOAD);
    state.SetLabel(state.range(0) == 0 ? "mixed" : "ascii");
}

void BM_Memcpy(benchmark::State& state) {
    const std::string frame = corvantile::testkit::masked_frame(0x81, text_of(state));
    std::string copy(MAX_CLIENT_PAYLOAD, '\0');
    for (auto _ : state) {
        // The payload starts after 14 header bytes: 2 fixed, 8 of extended length and 4 of mask
        // key. The bytes are copied still masked.
        std::memcpy(copy.data(), frame.data() + 14, MAX_CLIENT_PAYLOAD);
        benchmark::DoNotOptimize(copy.data());
        // Makes the compiler treat the copied bytes as read, so it cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    label(state);
}

void BM_DecodeAndUnmask(benchmark::State& state) {
    // 0x81 is a final text frame. Masking happens here, outside the timed loop.
    const std::string frame = corvantile::testkit::masked_frame(0x81, text_of(state));
    for (auto _ : state) {
        auto decoded = corvantile::bridge::decode_client_frame(frame);
        // std::get throws if decoding gave anything but a Frame, so a rejected frame cannot pass
        // as a fast decode.
        benchmark::DoNotOptimize(std::get<Frame>(decoded).payload.data());
    }
    label(state);
}

void BM_ValidateUtf8(benchmark::State& state) {
    const std::string& text = text_of(state);
    for (auto _ : state) benchmark::DoNotOptimize(corvantile::is_valid_utf8(text));
    label(state);
}

void BM_DecodeUnmaskAndValidate(benchmark::State& state) {
    const std::string frame = corvantile::testkit::masked_frame(0x81, text_of(state));
    for (auto _ : state) {
        auto decoded = corvantile::bridge::decode_client_frame(frame);
        const Frame& text = std::get<Frame>(decoded);
        benchmark::DoNotOptimize(corvantile::bridge::check_text_payload(text.payload).has_value());
    }
    label(state);
}

// Argument 0 selects the mixed text and 1 the ASCII text, in both text_of and label.
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1);
BENCHMARK(BM_DecodeAndUnmask)->Arg(0)->Arg(1);
BENCHMARK(BM_ValidateUtf8)->Arg(0)->Arg(1);
BENCHMARK(BM_DecodeUnmaskAndValidate)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
