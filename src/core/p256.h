#pragma once
// Public interface of the P-256 / ECDSA core.
//
// All integers are 32-byte big-endian arrays. Functions return a Status (or a
// bool for predicates) and never throw. Functions ending in _vartime may take
// time that depends on their inputs and must only see public data; all others
// run in constant time with respect to their secret inputs.
#include <cstddef>
#include <cstdint>
namespace brm::core {
enum class Status : int { kOk = 0, kInfinity = 1, kNotInvertible = 2, kInvalid = 3, kRZero = 4, kSZero = 5 };

// p, n, Gx, Gy, b as big-endian bytes
extern const uint8_t kP256P[32], kP256N[32], kP256B[32], kP256Gx[32], kP256Gy[32];

// Public-data predicates (variable time).
bool p256_less_than_p_vartime(const uint8_t v[32]);
bool p256_less_than_n_vartime(const uint8_t v[32]);
// x, y < p and y^2 == x^3 - 3x + b (mod p). False when a coordinate is >= p.
bool p256_is_on_curve_vartime(const uint8_t x[32], const uint8_t y[32]);

// Textbook affine addition on coordinates in [0, p) that need NOT lie on the curve (a = -3):
// if x1 == x2 and y1 + y2 == 0 (mod p): kInfinity.
// else if (x1,y1) == (x2,y2): lambda = (3 x1^2 + a) / (2 y1)   (2y1 != 0 here)
// else if x1 == x2: kNotInvertible (no output).
// else lambda = (y2 - y1)/(x2 - x1).  x3 = lambda^2 - x1 - x2, y3 = lambda (x1 - x3) - y1.  kOk.
// A coordinate >= p gives kInvalid. Outputs are zeroed on every status but kOk.
Status p256_affine_add_vartime(const uint8_t x1[32], const uint8_t y1[32], const uint8_t x2[32], const uint8_t y2[32],
                               uint8_t x3[32], uint8_t y3[32]);

// k·G, constant time in k. k is any 256-bit value (reduced mod n internally, constant time).
// kOk with affine output, or kInfinity (outputs zeroed) when k ≡ 0 (mod n).
Status p256_scalar_base_mult(const uint8_t k[32], uint8_t out_x[32], uint8_t out_y[32]);
// k·P, constant time in k and P; P must satisfy p256_is_on_curve_vartime (caller checks; CORE_DCHECK it).
Status p256_scalar_mult(const uint8_t k[32], const uint8_t px[32], const uint8_t py[32], uint8_t out_x[32], uint8_t out_y[32]);
// u1·G + u2·Q, variable time (public inputs). Q on the curve (caller checks). kOk or kInfinity.
Status p256_double_scalar_mult_vartime(const uint8_t u1[32], const uint8_t u2[32], const uint8_t qx[32], const uint8_t qy[32],
                                       uint8_t out_x[32], uint8_t out_y[32]);

// Inverses modulo p and n of a value < modulus (constant time, divsteps). kNotInvertible when value == 0.
// (A 32-byte value >= modulus is reduced first; kNotInvertible then means value == modulus.)
Status p256_field_inv(const uint8_t v[32], uint8_t out[32]);
Status p256_scalar_inv(const uint8_t v[32], uint8_t out[32]);

// ECDSA P-256 / SHA-256.
// hash: 32-byte digest, used whole. d: private scalar, caller guarantees 1 <= d < n.
void rfc6979_nonce_p256_sha256(const uint8_t d[32], const uint8_t* hash, size_t hash_len, uint8_t k_out[32]);
// hash_len may exceed 32: then h1 = (hash as big-endian integer) mod n (reduction, not truncation) — any length.
// Signs with the given nonce k (1 <= k < n): kOk and sig = r||s (low-s), or kInfinity / kRZero / kSZero (sig zeroed).
Status ecdsa_p256_sign(const uint8_t d[32], const uint8_t hash[32], const uint8_t k[32], uint8_t sig[64]);
// Full verification; false for r or s outside [1, n-1], Q not in range / not on curve, or mismatch.
bool ecdsa_p256_verify_vartime(const uint8_t hash[32], const uint8_t sig[64], const uint8_t qx[32], const uint8_t qy[32]);
}  // namespace brm::core
