/* Hash functions for programs that link the interpreter statically: the part
 * shared by static_hashes_md.c (MD5, SHA-1, SHA-2), static_hashes_sha3.c
 * (SHA-3, SHAKE) and static_hashes_blake2.c (BLAKE2b, BLAKE2s).
 *
 *
 * CPython's static library (libpython3.14.a) contains the built-in modules
 * _md5, _sha1, _sha2, _sha3 and _blake2, but not the hash library those
 * modules call: the functions named _Py_LibHacl_Hacl_Hash_*.  A program that
 * links the static library fails on exactly those symbols.  This file supplies
 * them (MD5, SHA-1, SHA-224/256/384/512, SHA3-224/256/384/512, SHAKE128/256,
 * BLAKE2b and BLAKE2s) so that such programs link and the modules work.
 *
 * What the modules rely on, and what every function here keeps:
 *
 * - A hash state is an opaque heap object.  It is made by a malloc function
 *   or by copy (a deep copy, independent of the original), released by free,
 *   and never looked into by the callers.  malloc and copy return NULL when
 *   memory runs out.
 * - update(state, data, length) takes a uint32_t length: callers split longer
 *   buffers themselves.  It may be called any number of times with any
 *   length, 0 included, and returns a one-byte status: 0 on success, 3 when
 *   the total input would pass the most the algorithm can hash (the state is
 *   then left as it was).
 * - digest and squeeze finish a private copy of the state: the caller can
 *   keep updating, and ask again, afterwards.
 * - _sha2 reads SHA-224 through digest_256 and SHA-384 through digest_512,
 *   keeping the first 28 or 48 bytes: digest_256 always writes 32 bytes and
 *   digest_512 64, and the SHA-224 and SHA-384 states differ from the
 *   SHA-256 and SHA-512 ones only in their initial values.
 * - The Simd128/Simd256 BLAKE2 entry points, which _blake2 picks on CPUs with
 *   those vector units, share the portable code of static_hashes_blake2.c.
 *
 * Only libc headers are used, so the files build anywhere the static library
 * can be linked. */

#ifndef BRELMOR_STATIC_HASHES_H
#define BRELMOR_STATIC_HASHES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#if defined(__GNUC__)
#define HASH_EXPORT __attribute__((visibility("default")))
#else
#define HASH_EXPORT
#endif

/* Status codes returned by update, digest (SHA-3) and squeeze. */
typedef uint8_t hash_status;
enum {
    HASH_SUCCESS = 0,
    HASH_INVALID_ALGORITHM = 1,
    HASH_INVALID_LENGTH = 2,
    HASH_MAX_LENGTH_EXCEEDED = 3,
};

/* ------------------------------------------------------------------------ */
/* Shared helpers                                                            */
/* ------------------------------------------------------------------------ */

static inline uint32_t rotl32(uint32_t x, unsigned n) {
    return (x << (n & 31)) | (x >> ((32 - n) & 31));
}

static inline uint32_t rotr32(uint32_t x, unsigned n) {
    return (x >> (n & 31)) | (x << ((32 - n) & 31));
}

static inline uint64_t rotl64(uint64_t x, unsigned n) {
    return (x << (n & 63)) | (x >> ((64 - n) & 63));
}

static inline uint64_t rotr64(uint64_t x, unsigned n) {
    return (x >> (n & 63)) | (x << ((64 - n) & 63));
}

static inline uint32_t load32_le(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
           (uint32_t)p[3] << 24;
}

static inline uint32_t load32_be(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 |
           (uint32_t)p[3];
}

static inline uint64_t load64_le(const uint8_t *p) {
    return (uint64_t)load32_le(p) | (uint64_t)load32_le(p + 4) << 32;
}

static inline uint64_t load64_be(const uint8_t *p) {
    return (uint64_t)load32_be(p) << 32 | (uint64_t)load32_be(p + 4);
}

static inline void store32_le(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static inline void store32_be(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static inline void store64_le(uint8_t *p, uint64_t v) {
    store32_le(p, (uint32_t)v);
    store32_le(p + 4, (uint32_t)(v >> 32));
}

static inline void store64_be(uint8_t *p, uint64_t v) {
    store32_be(p, (uint32_t)(v >> 32));
    store32_be(p + 4, (uint32_t)v);
}

/* Clears memory in a way the compiler may not drop, so that key material and
 * intermediate values do not outlive a state. */
static inline void wipe(void *p, size_t n) {
    volatile uint8_t *v = p;
    while (n--) {
        *v++ = 0;
    }
}

static inline void *state_new(size_t size) {
    return calloc(1, size);
}

static inline void *state_copy(const void *state, size_t size) {
    void *copy = malloc(size);
    if (copy != NULL) {
        memcpy(copy, state, size);
    }
    return copy;
}

static inline void state_free(void *state, size_t size) {
    if (state != NULL) {
        wipe(state, size);
        free(state);
    }
}

/* True when adding len bytes to a total of total bytes would go past max. */
static inline bool too_long(uint64_t total, uint32_t len, uint64_t max) {
    return (uint64_t)len > max - total;
}

/* ------------------------------------------------------------------------ */
/* Merkle-Damgard framing (MD5, SHA-1, SHA-2)                                */
/* ------------------------------------------------------------------------ */

/* These hashes cut the message into fixed-size blocks and run a compression
 * function over each, in order, updating a chaining value.  The state keeps
 * the chaining value and the tail of the input that does not yet fill a
 * block. */
typedef void (*compress_fn)(void *chain, const uint8_t *block);

/* Absorbs len bytes: tops up the partial block held in buf, compresses whole
 * blocks straight from the input and keeps what is left over in buf. */
static inline void md_absorb(void *chain, compress_fn compress, size_t block_len,
                      uint8_t *buf, size_t *buf_len, const uint8_t *in,
                      size_t len) {
    if (len == 0) {
        return;
    }
    if (*buf_len > 0) {
        size_t take = block_len - *buf_len;
        if (take > len) {
            take = len;
        }
        memcpy(buf + *buf_len, in, take);
        *buf_len += take;
        in += take;
        len -= take;
        if (*buf_len < block_len) {
            return;
        }
        compress(chain, buf);
        *buf_len = 0;
    }
    while (len >= block_len) {
        compress(chain, in);
        in += block_len;
        len -= block_len;
    }
    if (len > 0) {
        memcpy(buf, in, len);
    }
    *buf_len = len;
}

/* Compresses the final block(s): the buffered tail, a single 1 bit (the byte
 * 0x80), zeros, and the message length in bits, which the caller has already
 * encoded in length_field (8 or 16 bytes).  chain must be the caller's
 * private copy of the chaining value. */
static inline void md_pad(void *chain, compress_fn compress, size_t block_len,
                   const uint8_t *buf, size_t buf_len,
                   const uint8_t *length_field, size_t length_len) {
    uint8_t last[2 * 128];
    size_t total = buf_len + 1 + length_len <= block_len ? block_len
                                                         : 2 * block_len;
    memset(last, 0, total);
    memcpy(last, buf, buf_len);
    last[buf_len] = 0x80;
    memcpy(last + total - length_len, length_field, length_len);
    compress(chain, last);
    if (total > block_len) {
        compress(chain, last + block_len);
    }
    wipe(last, sizeof last);
}

/* MD5, SHA-1 and SHA-256 encode the length in 64 bits, so they hash at most
 * 2^61 - 1 bytes. */
#define MD_MAX_BYTES_64BIT_LENGTH ((UINT64_C(1) << 61) - 1)

/* Initial values SHA-2 and BLAKE2 share (a file may use neither). */
#if defined(__GNUC__)
#define HASH_SHARED __attribute__((unused))
#else
#define HASH_SHARED
#endif

/* First 32 bits of the fractional parts of the square roots of the first 8
 * primes; also BLAKE2s's initial values. */
HASH_SHARED static const uint32_t sha256_iv[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

/* First 64 bits of the fractional parts of the square roots of the first 8
 * primes; also BLAKE2b's initial values. */
HASH_SHARED static const uint64_t sha512_iv[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
    0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
    0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

#endif
