#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>

#include "platform/platform.h"

namespace corvantile::platform {
namespace {

constexpr std::string_view GETRANDOM_FAILED = "getrandom failed: ";
constexpr std::string_view SHA1_FAILED = "EVP_Digest(SHA1) failed: ";

std::string openssl_error_text() {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return text;
}

// The bridge thread hashes until the process ends and is never joined; OpenSSL's own clean-up at
// exit would free its tables while that thread may still use them, so it is left out.
void keep_openssl_until_exit() {
    static const bool initialised = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    (void)initialised;
}

}  // namespace

Status fill_random_bytes(std::span<std::uint8_t> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may return fewer bytes than asked for large requests or when a signal arrives.
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(std::string(GETRANDOM_FAILED) + error_text(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

Result<Sha1Digest> sha1(std::string_view data) {
    keep_openssl_until_exit();
    Sha1Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
        length != digest.size()) {
        return fail(std::string(SHA1_FAILED) + openssl_error_text());
    }
    return digest;
}

}  // namespace corvantile::platform
