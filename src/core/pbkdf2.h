#pragma once
// PBKDF2 (RFC 8018 section 5.2) with HMAC-SHA-256 or HMAC-SHA-1.
//
// Every iteration after the first hashes one digest under the same key, so
// the HMAC key blocks are compressed once up front and each iteration costs
// two calls of the compression function on a single pre-padded block (the
// SHA-256 one on the SHA extensions where the processor has them).
//
// Constant time in the password and the derived bytes; the salt, the
// iteration count and the lengths are public. Intermediates are wiped.

#include <cstddef>
#include <cstdint>

namespace brm::core {

enum class Pbkdf2Prf : uint8_t { kHmacSha1, kHmacSha256 };

// Writes out_len bytes of PBKDF2(password, salt, iterations) to out. False,
// with nothing written, when iterations is 0 or out_len exceeds the
// (2^32 - 1) blocks the counter can number.
bool pbkdf2(Pbkdf2Prf prf, const uint8_t* password, size_t password_len, const uint8_t* salt, size_t salt_len,
            uint32_t iterations, uint8_t* out, size_t out_len);

}  // namespace brm::core
