/*
 * Fills buffers with random bytes and computes SHA-1 digests through the Windows CNG library. Both
 * functions report a failure as the name of the failed call followed by its NTSTATUS in
 * hexadecimal.
 */
#include <windows.h>
#include <bcrypt.h>

#include <limits>

#include "platform/platform.h"
#include "support/text.h"

namespace corvantile::platform {
namespace {

constexpr std::string_view GEN_RANDOM_FAILED = "BCryptGenRandom failed: ";
constexpr std::string_view OPEN_SHA1_FAILED = "BCryptOpenAlgorithmProvider(SHA1) failed: ";
constexpr std::string_view HASH_SHA1_FAILED = "BCryptHash(SHA1) failed: ";

Failure status_failure(std::string_view call, NTSTATUS status) {
    // NTSTATUS is signed and negative on failure; the cast keeps its bits, so the familiar form
    // such as 0xc000000d appears.
    return fail(std::string(call) + "0x" + hex_lower(static_cast<std::uint32_t>(status)));
}

}  // namespace

Status fill_random_bytes(std::span<std::uint8_t> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // The call takes a 32-bit length, so larger buffers are filled in several rounds. An empty
        // buffer succeeds without a call.
        const ULONG chunk = static_cast<ULONG>(
            std::min<std::size_t>(bytes.size() - filled, std::numeric_limits<ULONG>::max()));
        const NTSTATUS status =
            BCryptGenRandom(nullptr, bytes.data() + filled, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(status)) return status_failure(GEN_RANDOM_FAILED, status);
        filled += chunk;
    }
    return {};
}

Result<Sha1Digest> sha1(std::string_view data) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) return status_failure(OPEN_SHA1_FAILED, status);
    Sha1Digest digest{};
    status = BCryptHash(algorithm, nullptr, 0,
                        reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()),
                        digest.data(), static_cast<ULONG>(digest.size()));
    // Closed before the status is checked, so that the provider handle is released when hashing
    // fails too.
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!BCRYPT_SUCCESS(status)) return status_failure(HASH_SHA1_FAILED, status);
    return digest;
}

}  // namespace corvantile::platform
