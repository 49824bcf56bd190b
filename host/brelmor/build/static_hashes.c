/* Hash functions for programs that link the interpreter statically.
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
 *   those vector units, share the portable code below.
 *
 * Only libc headers are used, so the file builds anywhere the static library
 * can be linked. */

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
static void wipe(void *p, size_t n) {
    volatile uint8_t *v = p;
    while (n--) {
        *v++ = 0;
    }
}

static void *state_new(size_t size) {
    return calloc(1, size);
}

static void *state_copy(const void *state, size_t size) {
    void *copy = malloc(size);
    if (copy != NULL) {
        memcpy(copy, state, size);
    }
    return copy;
}

static void state_free(void *state, size_t size) {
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
static void md_absorb(void *chain, compress_fn compress, size_t block_len,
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
static void md_pad(void *chain, compress_fn compress, size_t block_len,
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

/* ------------------------------------------------------------------------ */
/* MD5                                                                       */
/* ------------------------------------------------------------------------ */

struct md5_state {
    uint32_t h[4];
    uint64_t total_len;
    size_t buf_len;
    uint8_t buf[64];
};

/* floor(2^32 * |sin(i)|) for i = 1..64, i in radians. */
static const uint32_t md5_t[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a,
    0xa8304613, 0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340,
    0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8,
    0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92,
    0xffeff47d, 0x85845dd1, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

/* Left-rotation amounts; each round of 16 steps repeats four of them. */
static const uint8_t md5_shift[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21},
};

static void md5_compress(void *chain, const uint8_t *block) {
    uint32_t *h = chain;
    uint32_t m[16];
    for (int i = 0; i < 16; i++) {
        m[i] = load32_le(block + 4 * i);
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (int i = 0; i < 64; i++) {
        int round = i / 16;
        uint32_t f;
        int g;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
            break;
        }
        uint32_t next = b + rotl32(a + f + md5_t[i] + m[g],
                                   md5_shift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

HASH_EXPORT struct md5_state *_Py_LibHacl_Hacl_Hash_MD5_malloc(void) {
    struct md5_state *s = state_new(sizeof *s);
    if (s != NULL) {
        s->h[0] = 0x67452301;
        s->h[1] = 0xefcdab89;
        s->h[2] = 0x98badcfe;
        s->h[3] = 0x10325476;
    }
    return s;
}

HASH_EXPORT hash_status _Py_LibHacl_Hacl_Hash_MD5_update(
    struct md5_state *s, uint8_t *in, uint32_t len) {
    if (too_long(s->total_len, len, MD_MAX_BYTES_64BIT_LENGTH)) {
        return HASH_MAX_LENGTH_EXCEEDED;
    }
    s->total_len += len;
    md_absorb(s->h, md5_compress, 64, s->buf, &s->buf_len, in, len);
    return HASH_SUCCESS;
}

HASH_EXPORT void _Py_LibHacl_Hacl_Hash_MD5_digest(struct md5_state *s,
                                                  uint8_t *out) {
    uint32_t h[4];
    uint8_t length[8];
    memcpy(h, s->h, sizeof h);
    store64_le(length, s->total_len << 3);
    md_pad(h, md5_compress, 64, s->buf, s->buf_len, length, sizeof length);
    for (int i = 0; i < 4; i++) {
        store32_le(out + 4 * i, h[i]);
    }
    wipe(h, sizeof h);
}

HASH_EXPORT struct md5_state *_Py_LibHacl_Hacl_Hash_MD5_copy(
    struct md5_state *s) {
    return state_copy(s, sizeof *s);
}

HASH_EXPORT void _Py_LibHacl_Hacl_Hash_MD5_free(struct md5_state *s) {
    state_free(s, sizeof *s);
}

/* ------------------------------------------------------------------------ */
/* SHA-1                                                                     */
/* ------------------------------------------------------------------------ */

struct sha1_state {
    uint32_t h[5];
    uint64_t total_len;
    size_t buf_len;
    uint8_t buf[64];
};

static void sha1_compress(void *chain, const uint8_t *block) {
    uint32_t *h = chain;
    uint32_t w[80];
    for (int t = 0; t < 16; t++) {
        w[t] = load32_be(block + 4 * t);
    }
    for (int t = 16; t < 80; t++) {
        w[t] = rotl32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; t++) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        uint32_t temp = rotl32(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rotl32(b, 30);
        b = a;
        a = temp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

HASH_EXPORT struct sha1_state *_Py_LibHacl_Hacl_Hash_SHA1_malloc(void) {
    struct sha1_state *s = state_new(sizeof *s);
    if (s != NULL) {
        s->h[0] = 0x67452301;
        s->h[1] = 0xefcdab89;
        s->h[2] = 0x98badcfe;
        s->h[3] = 0x10325476;
        s->h[4] = 0xc3d2e1f0;
    }
    return s;
}

HASH_EXPORT hash_status _Py_LibHacl_Hacl_Hash_SHA1_update(
    struct sha1_state *s, uint8_t *in, uint32_t len) {
    if (too_long(s->total_len, len, MD_MAX_BYTES_64BIT_LENGTH)) {
        return HASH_MAX_LENGTH_EXCEEDED;
    }
    s->total_len += len;
    md_absorb(s->h, sha1_compress, 64, s->buf, &s->buf_len, in, len);
    return HASH_SUCCESS;
}

HASH_EXPORT void _Py_LibHacl_Hacl_Hash_SHA1_digest(struct sha1_state *s,
                                                   uint8_t *out) {
    uint32_t h[5];
    uint8_t length[8];
    memcpy(h, s->h, sizeof h);
    store64_be(length, s->total_len << 3);
    md_pad(h, sha1_compress, 64, s->buf, s->buf_len, length, sizeof length);
    for (int i = 0; i < 5; i++) {
        store32_be(out + 4 * i, h[i]);
    }
    wipe(h, sizeof h);
}

HASH_EXPORT struct sha1_state *_Py_LibHacl_Hacl_Hash_SHA1_copy(
    struct sha1_state *s) {
    return state_copy(s, sizeof *s);
}

HASH_EXPORT void _Py_LibHacl_Hacl_Hash_SHA1_free(struct sha1_state *s) {
    state_free(s, sizeof *s);
}

/* ------------------------------------------------------------------------ */
/* SHA-224 and SHA-256                                                       */
/* ------------------------------------------------------------------------ */

/* One state type serves both: SHA-224 is SHA-256 with other initial values,
 * cut to 28 bytes by the caller. */
struct sha256_state {
    uint32_t h[8];
    uint64_t total_len;
    size_t buf_len;
    uint8_t buf[64];
};

/* First 32 bits of the fractional parts of the cube roots of the first 64
 * primes. */
static const uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

/* First 32 bits of the fractional parts of the square roots of the first 8
 * primes; also BLAKE2s's initial values. */
static const uint32_t sha256_iv[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

/* Second 32 bits of the fractional parts of the square roots of the 9th to
 * 16th primes. */
static const uint32_t sha224_iv[8] = {
    0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
    0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4,
};

static void sha256_compress(void *chain, const uint8_t *block) {
    uint32_t *h = chain;
    uint32_t w[64];
    for (int t = 0; t < 16; t++) {
        w[t] = load32_be(block + 4 * t);
    }
    for (int t = 16; t < 64; t++) {
        uint32_t s0 = rotr32(w[t - 15], 7) ^ rotr32(w[t - 15], 18) ^
                      (w[t - 15] >> 3);
        uint32_t s1 = rotr32(w[t - 2], 17) ^ rotr32(w[t - 2], 19) ^
                      (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    uint32_t e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int t = 0; t < 64; t++) {
        uint32_t sum1 = rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25);
        uint32_t ch = (e & f) ^ (~e & g);
        uint32_t t1 = hh + sum1 + ch + sha256_k[t] + w[t];
        uint32_t sum0 = rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22);
        uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = sum0 + maj;
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

static struct sha256_state *sha256_new(const uint32_t iv[8]) {
    struct sha256_state *s = state_new(sizeof *s);
    if (s != NULL) {
        memcpy(s->h, iv, sizeof s->h);
    }
    return s;
}

HASH_EXPORT struct sha256_state *_Py_LibHacl_Hacl_Hash_SHA2_malloc_224(void) {
    return sha256_new(sha224_iv);
}

HASH_EXPORT struct sha256_state *_Py_LibHacl_Hacl_Hash_SHA2_malloc_256(void) {
    return sha256_new(sha256_iv);
}

HASH_EXPORT hash_status _Py_LibHacl_Hacl_Hash_SHA2_update_256(
    struct sha256_state *s, uint8_t *in, uint32_t len) {
    if (too_long(s->total_len, len, MD_MAX_BYTES_64BIT_LENGTH)) {
        return HASH_MAX_LENGTH_EXCEEDED;
    }
    s->total_len += len;
    md_absorb(s->h, sha256_compress, 64, s->buf, &s->buf_len, in, len);
    return HASH_SUCCESS;
}

/* Writes all 32 bytes of the final chaining value, for SHA-224 states too. */
HASH_EXPORT void _Py_LibHacl_Hacl_Hash_SHA2_digest_256(struct sha256_state *s,
                                                       uint8_t *out) {
    uint32_t h[8];
    uint8_t length[8];
    memcpy(h, s->h, sizeof h);
    store64_be(length, s->total_len << 3);
    md_pad(h, sha256_compress, 64, s->buf, s->buf_len, length, sizeof length);
    for (int i = 0; i < 8; i++) {
        store32_be(out + 4 * i, h[i]);
    }
    wipe(h, sizeof h);
}

HASH_EXPORT struct sha256_state *_Py_LibHacl_Hacl_Hash_SHA2_copy_256(
    struct sha256_state *s) {
    return state_copy(s, sizeof *s);
}

HASH_EXPORT void _Py_LibHacl_Hacl_Hash_SHA2_free_256(struct sha256_state *s) {
    state_free(s, sizeof *s);
}

/* ------------------------------------------------------------------------ */
/* SHA-384 and SHA-512                                                       */
/* ------------------------------------------------------------------------ */

/* One state type serves both: SHA-384 is SHA-512 with other initial values,
 * cut to 48 bytes by the caller.  The length field is 128 bits wide; counting
 * bytes in 64 bits caps a message at 2^64 - 1 bytes. */
struct sha512_state {
    uint64_t h[8];
    uint64_t total_len;
    size_t buf_len;
    uint8_t buf[128];
};

/* First 64 bits of the fractional parts of the cube roots of the first 80
 * primes. */
static const uint64_t sha512_k[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f,
    0xe9b5dba58189dbbc, 0x3956c25bf348b538, 0x59f111f1b605d019,
    0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242,
    0x12835b0145706fbe, 0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2,
    0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3,
    0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65, 0x2de92c6f592b0275,
    0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5,
    0x983e5152ee66dfab, 0xa831c66d2db43210, 0xb00327c898fb213f,
    0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc,
    0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed, 0x53380d139d95b3df,
    0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6,
    0x92722c851482353b, 0xa2bfe8a14cf10364, 0xa81a664bbc423001,
    0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8,
    0x19a4c116b8d2d0c8, 0x1e376c085141ab53, 0x2748774cdf8eeb99,
    0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb,
    0x5b9cca4f7763e373, 0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc,
    0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915,
    0xc67178f2e372532b, 0xca273eceea26619c, 0xd186b8c721c0c207,
    0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba,
    0x0a637dc5a2c898a6, 0x113f9804bef90dae, 0x1b710b35131c471b,
    0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a,
    0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

/* First 64 bits of the fractional parts of the square roots of the first 8
 * primes; also BLAKE2b's initial values. */
static const uint64_t sha512_iv[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
    0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
    0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

/* First 64 bits of the fractional parts of the square roots of the 9th to
 * 16th primes. */
static const uint64_t sha384_iv[8] = {
    0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
    0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
    0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4,
};

static void sha512_compress(void *chain, const uint8_t *block) {
    uint64_t *h = chain;
    uint64_t w[80];
    for (int t = 0; t < 16; t++) {
        w[t] = load64_be(block + 8 * t);
    }
    for (int t = 16; t < 80; t++) {
        uint64_t s0 = rotr64(w[t - 15], 1) ^ rotr64(w[t - 15], 8) ^
                      (w[t - 15] >> 7);
        uint64_t s1 = rotr64(w[t - 2], 19) ^ rotr64(w[t - 2], 61) ^
                      (w[t - 2] >> 6);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint64_t a = h[0], b = h[1], c = h[2], d = h[3];
    uint64_t e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int t = 0; t < 80; t++) {
        uint64_t sum1 = rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41);
        uint64_t ch = (e & f) ^ (~e & g);
        uint64_t t1 = hh + sum1 + ch + sha512_k[t] + w[t];
        uint64_t sum0 = rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39);
        uint64_t maj = (a & b) ^ (a & c) ^ (b & c);
        uint64_t t2 = sum0 + maj;
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

static struct sha512_state *sha512_new(const uint64_t iv[8]) {
    struct sha512_state *s = state_new(sizeof *s);
    if (s != NULL) {
        memcpy(s->h, iv, sizeof s->h);
    }
    return s;
}

HASH_EXPORT struct sha512_state *_Py_LibHacl_Hacl_Hash_SHA2_malloc_384(void) {
    return sha512_new(sha384_iv);
}

HASH_EXPORT struct sha512_state *_Py_LibHacl_Hacl_Hash_SHA2_malloc_512(void) {
    return sha512_new(sha512_iv);
}

HASH_EXPORT hash_status _Py_LibHacl_Hacl_Hash_SHA2_update_512(
    struct sha512_state *s, uint8_t *in, uint32_t len) {
    if (too_long(s->total_len, len, UINT64_MAX)) {
        return HASH_MAX_LENGTH_EXCEEDED;
    }
    s->total_len += len;
    md_absorb(s->h, sha512_compress, 128, s->buf, &s->buf_len, in, len);
    return HASH_SUCCESS;
}

/* Writes all 64 bytes of the final chaining value, for SHA-384 states too. */
HASH_EXPORT void _Py_LibHacl_Hacl_Hash_SHA2_digest_512(struct sha512_state *s,
                                                       uint8_t *out) {
    uint64_t h[8];
    uint8_t length[16];
    memcpy(h, s->h, sizeof h);
    /* The bit count is total_len * 8 as a 128-bit big-endian number. */
    store64_be(length, s->total_len >> 61);
    store64_be(length + 8, s->total_len << 3);
    md_pad(h, sha512_compress, 128, s->buf, s->buf_len, length,
           sizeof length);
    for (int i = 0; i < 8; i++) {
        store64_be(out + 8 * i, h[i]);
    }
    wipe(h, sizeof h);
}

HASH_EXPORT struct sha512_state *_Py_LibHacl_Hacl_Hash_SHA2_copy_512(
    struct sha512_state *s) {
    return state_copy(s, sizeof *s);
}

HASH_EXPORT void _Py_LibHacl_Hacl_Hash_SHA2_free_512(struct sha512_state *s) {
    state_free(s, sizeof *s);
}

/* ------------------------------------------------------------------------ */
/* SHA-3 and SHAKE                                                           */
/* ------------------------------------------------------------------------ */

/* Algorithm numbers _sha3 passes to malloc. */
enum {
    SHA3_ALG_256 = 8,
    SHA3_ALG_224 = 9,
    SHA3_ALG_384 = 10,
    SHA3_ALG_512 = 11,
    SHA3_ALG_SHAKE128 = 12,
    SHA3_ALG_SHAKE256 = 13,
};

/* The sponge: input is XORed into the first `rate` bytes of the 200-byte
 * Keccak state (25 little-endian 64-bit lanes), which is permuted each time
 * those bytes have been filled. */
struct sha3_state {
    uint64_t lanes[25];
    uint64_t total_len;
    uint32_t rate;      /* bytes absorbed or squeezed per permutation */
    uint32_t pos;       /* bytes already absorbed into the current block */
    uint32_t hash_len;  /* output length; 0 for the SHAKE functions */
};

static const uint64_t keccak_round_constants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a,
    0x8000000080008000, 0x000000000000808b, 0x0000000080000001,
    0x8000000080008081, 0x8000000000008009, 0x000000000000008a,
    0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080,
    0x000000000000800a, 0x800000008000000a, 0x8000000080008081,
    0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

/* Rotation of lane (x, y), indexed x + 5 * y. */
static const uint8_t keccak_rho[25] = {
    0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
    25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14,
};

/* Keccak-f[1600]: 24 rounds of theta, rho, pi, chi and iota. */
static void keccak_f1600(uint64_t a[25]) {
    for (int round = 0; round < 24; round++) {
        /* theta: XOR each lane with the parities of two nearby columns. */
        uint64_t c[5];
        for (int x = 0; x < 5; x++) {
            c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        }
        for (int x = 0; x < 5; x++) {
            uint64_t d = c[(x + 4) % 5] ^ rotl64(c[(x + 1) % 5], 1);
            for (int y = 0; y < 25; y += 5) {
                a[x + y] ^= d;
            }
        }
        /* rho and pi: rotate each lane and move (x, y) to (y, 2x + 3y). */
        uint64_t b[25];
        for (int x = 0; x < 5; x++) {
            for (int y = 0; y < 5; y++) {
                b[y + 5 * ((2 * x + 3 * y) % 5)] =
                    rotl64(a[x + 5 * y], keccak_rho[x + 5 * y]);
            }
        }
        /* chi: the only non-linear step, along each row. */
        for (int y = 0; y < 25; y += 5) {
            for (int x = 0; x < 5; x++) {
                a[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
            }
        }
        /* iota */
        a[0] ^= keccak_round_constants[round];
    }
}

static inline void sha3_xor_byte(uint64_t lanes[25], uint32_t i, uint8_t v) {
    lanes[i / 8] ^= (uint64_t)v << (8 * (i % 8));
}

static inline uint8_t sha3_get_byte(const uint64_t lanes[25], uint32_t i) {
    return (uint8_t)(lanes[i / 8] >> (8 * (i % 8)));
}

static void sha3_absorb(struct sha3_state *s, const uint8_t *in, size_t len) {
    /* Finish a partly filled block byte by byte. */
    while (len > 0 && s->pos != 0) {
        sha3_xor_byte(s->lanes, s->pos, *in++);
        len--;
        if (++s->pos == s->rate) {
            keccak_f1600(s->lanes);
            s->pos = 0;
        }
    }
    /* Whole blocks, a lane at a time (every rate is a multiple of 8). */
    while (len >= s->rate) {
        for (uint32_t i = 0; i < s->rate / 8; i++) {
            s->lanes[i] ^= load64_le(in + 8 * i);
        }
        keccak_f1600(s->lanes);
        in += s->rate;
        len -= s->rate;
    }
    /* Start the next block with what is left. */
    for (size_t i = 0; i < len; i++) {
        sha3_xor_byte(s->lanes, s->pos++, in[i]);
    }
}

/* Pads a copy of the state and squeezes len bytes out of it.  The domain
 * byte holds the suffix bits (01 for SHA-3, 1111 for SHAKE) followed by the
 * first 1 of the pad10*1 padding; the last byte of the block gets the final
 * 1. */
static void sha3_finish(const struct sha3_state *s, uint8_t *out,
                        size_t len) {
    uint64_t lanes[25];
    uint8_t domain = s->hash_len == 0 ? 0x1f : 0x06;
    memcpy(lanes, s->lanes, sizeof lanes);
    sha3_xor_byte(lanes, s->pos, domain);
    sha3_xor_byte(lanes, s->rate - 1, 0x80);
    keccak_f1600(lanes);
    uint32_t i = 0;
    while (len > 0) {
        if (i == s->rate) {
            keccak_f1600(lanes);
            i = 0;
        }
        *out++ = sha3_get_byte(lanes, i++);
        len--;
    }
    wipe(lanes, sizeof lanes);
}

HASH_EXPORT struct sha3_state *_Py_LibHacl_Hacl_Hash_SHA3_malloc(uint8_t alg) {
    uint32_t rate, hash_len;
    switch (alg) {
    case SHA3_ALG_224:
        rate = 144, hash_len = 28;
        break;
    case SHA3_ALG_256:
        rate = 136, hash_len = 32;
        break;
    case SHA3_ALG_384:
        rate = 104, hash_len = 48;
        break;
    case SHA3_ALG_512:
        rate = 72, hash_len = 64;
        break;
    case SHA3_ALG_SHAKE128:
        rate = 168, hash_len = 0;
        break;
    case SHA3_ALG_SHAKE256:
        rate = 136, hash_len = 0;
        break;
    default:
        return NULL;
    }
    struct sha3_state *s = state_new(sizeof *s);
    if (s != NULL) {
        s->rate = rate;
        s->hash_len = hash_len;
    }
    return s;
}

HASH_EXPORT hash_status _Py_LibHacl_Hacl_Hash_SHA3_update(
    struct sha3_state *s, uint8_t *in, uint32_t len) {
    if (too_long(s->total_len, len, UINT64_MAX)) {
        return HASH_MAX_LENGTH_EXCEEDED;
    }
    s->total_len += len;
    sha3_absorb(s, in, len);
    return HASH_SUCCESS;
}

/* Writes hash_len bytes; the SHAKE functions have no fixed output and are
 * read through squeeze instead. */
HASH_EXPORT hash_status _Py_LibHacl_Hacl_Hash_SHA3_digest(
    struct sha3_state *s, uint8_t *out) {
    if (s->hash_len == 0) {
        return HASH_INVALID_ALGORITHM;
    }
    sha3_finish(s, out, s->hash_len);
    return HASH_SUCCESS;
}

/* Writes the first len bytes of a SHAKE output; every call starts again from
 * the beginning of the output stream. */
HASH_EXPORT hash_status _Py_LibHacl_Hacl_Hash_SHA3_squeeze(
    struct sha3_state *s, uint8_t *out, uint32_t len) {
    if (s->hash_len != 0) {
        return HASH_INVALID_ALGORITHM;
    }
    if (len == 0) {
        return HASH_INVALID_LENGTH;
    }
    sha3_finish(s, out, len);
    return HASH_SUCCESS;
}

HASH_EXPORT uint32_t _Py_LibHacl_Hacl_Hash_SHA3_block_len(
    struct sha3_state *s) {
    return s->rate;
}

HASH_EXPORT uint32_t _Py_LibHacl_Hacl_Hash_SHA3_hash_len(
    struct sha3_state *s) {
    return s->hash_len;
}

HASH_EXPORT bool _Py_LibHacl_Hacl_Hash_SHA3_is_shake(struct sha3_state *s) {
    return s->hash_len == 0;
}

HASH_EXPORT struct sha3_state *_Py_LibHacl_Hacl_Hash_SHA3_copy(
    struct sha3_state *s) {
    return state_copy(s, sizeof *s);
}

HASH_EXPORT void _Py_LibHacl_Hacl_Hash_SHA3_free(struct sha3_state *s) {
    state_free(s, sizeof *s);
}

/* ------------------------------------------------------------------------ */
/* BLAKE2b and BLAKE2s                                                       */
/* ------------------------------------------------------------------------ */

/* The parameters _blake2 passes to malloc_with_params_and_key, for both
 * variants (BLAKE2s uses the first 8 bytes of salt and personal, and the
 * low 48 bits of node_offset).  salt and personal point to 16 bytes each. */
typedef struct {
    uint8_t digest_length;
    uint8_t key_length;
    uint8_t fanout;
    uint8_t depth;
    uint32_t leaf_length;
    uint64_t node_offset;
    uint8_t node_depth;
    uint8_t inner_length;
    uint8_t *salt;
    uint8_t *personal;
} blake2_params;

#if UINTPTR_MAX == UINT64_MAX
_Static_assert(offsetof(blake2_params, leaf_length) == 4, "params layout");
_Static_assert(offsetof(blake2_params, node_offset) == 8, "params layout");
_Static_assert(offsetof(blake2_params, node_depth) == 16, "params layout");
_Static_assert(offsetof(blake2_params, salt) == 24, "params layout");
_Static_assert(offsetof(blake2_params, personal) == 32, "params layout");
_Static_assert(sizeof(blake2_params) == 40, "params layout");
#endif

/* What info returns (by value, in a register): _blake2 reads digest_length
 * for the object's digest_size. */
typedef struct {
    uint8_t key_length;
    uint8_t digest_length;
    bool last_node;
} blake2_info;

/* Message word order for each round (BLAKE2b's rounds 10 and 11 reuse the
 * first two rows). */
static const uint8_t blake2_sigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

/* Both variants keep the last block of input back until more arrives (or
 * the digest is taken), because the final block is compressed with the
 * finalisation flag set.  A key is hashed as a first block of its own,
 * zero-padded. */

/* Absorbs len bytes into buf (block_len bytes, *buf_len of them held),
 * keeping the last block back, full or not: step counts and compresses one
 * block that is not the last. */
static void blake2_absorb(void *state, compress_fn step, size_t block_len,
                          uint8_t *buf, size_t *buf_len, const uint8_t *in,
                          size_t len) {
    if (len == 0) {
        return;
    }
    /* More input is coming, so a full buffer is not the last block. */
    if (*buf_len == block_len) {
        step(state, buf);
        *buf_len = 0;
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
        if (len == 0) {
            return;
        }
        step(state, buf);
        *buf_len = 0;
    }
    /* Whole blocks straight from the input, always leaving at least one
     * byte for the buffer. */
    while (len > block_len) {
        step(state, in);
        in += block_len;
        len -= block_len;
    }
    memcpy(buf, in, len);
    *buf_len = len;
}

/* --- BLAKE2b: 64-bit words, 128-byte blocks, 12 rounds ------------------ */

struct blake2b_state {
    uint64_t h[8];
    uint64_t t[2];          /* bytes compressed so far, 128-bit counter */
    uint64_t total_len;     /* bytes passed to update */
    size_t buf_len;
    uint8_t buf[128];
    uint8_t digest_len;
    uint8_t key_len;
    bool last_node;
};

#define BLAKE2B_G(a, b, c, d, x, y)           \
    do {                                      \
        v[a] = v[a] + v[b] + (x);             \
        v[d] = rotr64(v[d] ^ v[a], 32);       \
        v[c] = v[c] + v[d];                   \
        v[b] = rotr64(v[b] ^ v[c], 24);       \
        v[a] = v[a] + v[b] + (y);             \
        v[d] = rotr64(v[d] ^ v[a], 16);       \
        v[c] = v[c] + v[d];                   \
        v[b] = rotr64(v[b] ^ v[c], 63);       \
    } while (0)

static void blake2b_compress(uint64_t h[8], const uint8_t block[128],
                             const uint64_t t[2], bool final,
                             bool last_node) {
    uint64_t m[16], v[16];
    for (int i = 0; i < 16; i++) {
        m[i] = load64_le(block + 8 * i);
    }
    for (int i = 0; i < 8; i++) {
        v[i] = h[i];
        v[i + 8] = sha512_iv[i];
    }
    v[12] ^= t[0];
    v[13] ^= t[1];
    if (final) {
        v[14] = ~v[14];
        if (last_node) {
            v[15] = ~v[15];
        }
    }
    for (int r = 0; r < 12; r++) {
        const uint8_t *s = blake2_sigma[r % 10];
        BLAKE2B_G(0, 4, 8, 12, m[s[0]], m[s[1]]);
        BLAKE2B_G(1, 5, 9, 13, m[s[2]], m[s[3]]);
        BLAKE2B_G(2, 6, 10, 14, m[s[4]], m[s[5]]);
        BLAKE2B_G(3, 7, 11, 15, m[s[6]], m[s[7]]);
        BLAKE2B_G(0, 5, 10, 15, m[s[8]], m[s[9]]);
        BLAKE2B_G(1, 6, 11, 12, m[s[10]], m[s[11]]);
        BLAKE2B_G(2, 7, 8, 13, m[s[12]], m[s[13]]);
        BLAKE2B_G(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; i++) {
        h[i] ^= v[i] ^ v[i + 8];
    }
}

static void blake2b_count(uint64_t t[2], uint64_t n) {
    t[0] += n;
    if (t[0] < n) {
        t[1]++;
    }
}

HASH_EXPORT struct blake2b_state *
_Py_LibHacl_Hacl_Hash_Blake2b_malloc_with_params_and_key(blake2_params *p,
                                                         bool last_node,
                                                         uint8_t *key) {
    if (p->digest_length == 0 || p->digest_length > 64 ||
        p->key_length > 64 || (p->key_length > 0 && key == NULL)) {
        return NULL;
    }
    struct blake2b_state *s = state_new(sizeof *s);
    if (s == NULL) {
        return NULL;
    }
    /* The 64-byte parameter block, XORed into the initial values. */
    uint8_t block[64] = {0};
    block[0] = p->digest_length;
    block[1] = p->key_length;
    block[2] = p->fanout;
    block[3] = p->depth;
    store32_le(block + 4, p->leaf_length);
    store64_le(block + 8, p->node_offset);
    block[16] = p->node_depth;
    block[17] = p->inner_length;
    if (p->salt != NULL) {
        memcpy(block + 32, p->salt, 16);
    }
    if (p->personal != NULL) {
        memcpy(block + 48, p->personal, 16);
    }
    for (int i = 0; i < 8; i++) {
        s->h[i] = sha512_iv[i] ^ load64_le(block + 8 * i);
    }
    s->digest_len = p->digest_length;
    s->key_len = p->key_length;
    s->last_node = last_node;
    if (p->key_length > 0) {
        memcpy(s->buf, key, p->key_length);
        s->buf_len = sizeof s->buf;
    }
    return s;
}

/* One block that is not the last (a compress_fn for blake2_absorb). */
static void blake2b_step(void *state, const uint8_t *block) {
    struct blake2b_state *s = state;
    blake2b_count(s->t, sizeof s->buf);
    blake2b_compress(s->h, block, s->t, false, false);
}

HASH_EXPORT hash_status _Py_LibHacl_Hacl_Hash_Blake2b_update(
    struct blake2b_state *s, uint8_t *in, uint32_t len) {
    if (too_long(s->total_len, len, UINT64_MAX)) {
        return HASH_MAX_LENGTH_EXCEEDED;
    }
    s->total_len += len;
    blake2_absorb(s, blake2b_step, sizeof s->buf, s->buf, &s->buf_len, in, len);
    return HASH_SUCCESS;
}

/* Writes digest_length bytes and returns that length. */
HASH_EXPORT uint8_t _Py_LibHacl_Hacl_Hash_Blake2b_digest(
    struct blake2b_state *s, uint8_t *out) {
    uint64_t h[8], t[2];
    uint8_t last[128] = {0};
    uint8_t bytes[64];
    memcpy(h, s->h, sizeof h);
    memcpy(t, s->t, sizeof t);
    memcpy(last, s->buf, s->buf_len);
    blake2b_count(t, s->buf_len);
    blake2b_compress(h, last, t, true, s->last_node);
    for (int i = 0; i < 8; i++) {
        store64_le(bytes + 8 * i, h[i]);
    }
    memcpy(out, bytes, s->digest_len);
    wipe(h, sizeof h);
    wipe(last, sizeof last);
    wipe(bytes, sizeof bytes);
    return s->digest_len;
}

HASH_EXPORT blake2_info _Py_LibHacl_Hacl_Hash_Blake2b_info(
    struct blake2b_state *s) {
    blake2_info info = {s->key_len, s->digest_len, s->last_node};
    return info;
}

HASH_EXPORT struct blake2b_state *_Py_LibHacl_Hacl_Hash_Blake2b_copy(
    struct blake2b_state *s) {
    return state_copy(s, sizeof *s);
}

HASH_EXPORT void _Py_LibHacl_Hacl_Hash_Blake2b_free(struct blake2b_state *s) {
    state_free(s, sizeof *s);
}

/* --- BLAKE2s: 32-bit words, 64-byte blocks, 10 rounds ------------------- */

struct blake2s_state {
    uint32_t h[8];
    uint32_t t[2];          /* bytes compressed so far, 64-bit counter */
    uint64_t total_len;     /* bytes passed to update */
    size_t buf_len;
    uint8_t buf[64];
    uint8_t digest_len;
    uint8_t key_len;
    bool last_node;
};

#define BLAKE2S_G(a, b, c, d, x, y)           \
    do {                                      \
        v[a] = v[a] + v[b] + (x);             \
        v[d] = rotr32(v[d] ^ v[a], 16);       \
        v[c] = v[c] + v[d];                   \
        v[b] = rotr32(v[b] ^ v[c], 12);       \
        v[a] = v[a] + v[b] + (y);             \
        v[d] = rotr32(v[d] ^ v[a], 8);        \
        v[c] = v[c] + v[d];                   \
        v[b] = rotr32(v[b] ^ v[c], 7);        \
    } while (0)

static void blake2s_compress(uint32_t h[8], const uint8_t block[64],
                             const uint32_t t[2], bool final,
                             bool last_node) {
    uint32_t m[16], v[16];
    for (int i = 0; i < 16; i++) {
        m[i] = load32_le(block + 4 * i);
    }
    for (int i = 0; i < 8; i++) {
        v[i] = h[i];
        v[i + 8] = sha256_iv[i];
    }
    v[12] ^= t[0];
    v[13] ^= t[1];
    if (final) {
        v[14] = ~v[14];
        if (last_node) {
            v[15] = ~v[15];
        }
    }
    for (int r = 0; r < 10; r++) {
        const uint8_t *s = blake2_sigma[r];
        BLAKE2S_G(0, 4, 8, 12, m[s[0]], m[s[1]]);
        BLAKE2S_G(1, 5, 9, 13, m[s[2]], m[s[3]]);
        BLAKE2S_G(2, 6, 10, 14, m[s[4]], m[s[5]]);
        BLAKE2S_G(3, 7, 11, 15, m[s[6]], m[s[7]]);
        BLAKE2S_G(0, 5, 10, 15, m[s[8]], m[s[9]]);
        BLAKE2S_G(1, 6, 11, 12, m[s[10]], m[s[11]]);
        BLAKE2S_G(2, 7, 8, 13, m[s[12]], m[s[13]]);
        BLAKE2S_G(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; i++) {
        h[i] ^= v[i] ^ v[i + 8];
    }
}

static void blake2s_count(uint32_t t[2], uint32_t n) {
    t[0] += n;
    if (t[0] < n) {
        t[1]++;
    }
}

HASH_EXPORT struct blake2s_state *
_Py_LibHacl_Hacl_Hash_Blake2s_malloc_with_params_and_key(blake2_params *p,
                                                         bool last_node,
                                                         uint8_t *key) {
    if (p->digest_length == 0 || p->digest_length > 32 ||
        p->key_length > 32 || (p->key_length > 0 && key == NULL)) {
        return NULL;
    }
    struct blake2s_state *s = state_new(sizeof *s);
    if (s == NULL) {
        return NULL;
    }
    /* The 32-byte parameter block, XORed into the initial values. */
    uint8_t block[32] = {0};
    block[0] = p->digest_length;
    block[1] = p->key_length;
    block[2] = p->fanout;
    block[3] = p->depth;
    store32_le(block + 4, p->leaf_length);
    store32_le(block + 8, (uint32_t)p->node_offset);
    block[12] = (uint8_t)(p->node_offset >> 32);
    block[13] = (uint8_t)(p->node_offset >> 40);
    block[14] = p->node_depth;
    block[15] = p->inner_length;
    if (p->salt != NULL) {
        memcpy(block + 16, p->salt, 8);
    }
    if (p->personal != NULL) {
        memcpy(block + 24, p->personal, 8);
    }
    for (int i = 0; i < 8; i++) {
        s->h[i] = sha256_iv[i] ^ load32_le(block + 4 * i);
    }
    s->digest_len = p->digest_length;
    s->key_len = p->key_length;
    s->last_node = last_node;
    if (p->key_length > 0) {
        memcpy(s->buf, key, p->key_length);
        s->buf_len = sizeof s->buf;
    }
    return s;
}

/* One block that is not the last (a compress_fn for blake2_absorb). */
static void blake2s_step(void *state, const uint8_t *block) {
    struct blake2s_state *s = state;
    blake2s_count(s->t, sizeof s->buf);
    blake2s_compress(s->h, block, s->t, false, false);
}

HASH_EXPORT hash_status _Py_LibHacl_Hacl_Hash_Blake2s_update(
    struct blake2s_state *s, uint8_t *in, uint32_t len) {
    if (too_long(s->total_len, len, UINT64_MAX)) {
        return HASH_MAX_LENGTH_EXCEEDED;
    }
    s->total_len += len;
    blake2_absorb(s, blake2s_step, sizeof s->buf, s->buf, &s->buf_len, in, len);
    return HASH_SUCCESS;
}

/* Writes digest_length bytes and returns that length. */
HASH_EXPORT uint8_t _Py_LibHacl_Hacl_Hash_Blake2s_digest(
    struct blake2s_state *s, uint8_t *out) {
    uint32_t h[8], t[2];
    uint8_t last[64] = {0};
    uint8_t bytes[32];
    memcpy(h, s->h, sizeof h);
    memcpy(t, s->t, sizeof t);
    memcpy(last, s->buf, s->buf_len);
    blake2s_count(t, (uint32_t)s->buf_len);
    blake2s_compress(h, last, t, true, s->last_node);
    for (int i = 0; i < 8; i++) {
        store32_le(bytes + 4 * i, h[i]);
    }
    memcpy(out, bytes, s->digest_len);
    wipe(h, sizeof h);
    wipe(last, sizeof last);
    wipe(bytes, sizeof bytes);
    return s->digest_len;
}

HASH_EXPORT blake2_info _Py_LibHacl_Hacl_Hash_Blake2s_info(
    struct blake2s_state *s) {
    blake2_info info = {s->key_len, s->digest_len, s->last_node};
    return info;
}

HASH_EXPORT struct blake2s_state *_Py_LibHacl_Hacl_Hash_Blake2s_copy(
    struct blake2s_state *s) {
    return state_copy(s, sizeof *s);
}

HASH_EXPORT void _Py_LibHacl_Hacl_Hash_Blake2s_free(struct blake2s_state *s) {
    state_free(s, sizeof *s);
}

/* --- Vector-unit entry points ------------------------------------------- */

/* _blake2 calls these instead of the ones above when the CPU has AVX2
 * (BLAKE2b) or SSE4.2 (BLAKE2s).  Their states never meet the portable
 * functions' states in the caller, and the results are the same, so they
 * share the portable code. */

HASH_EXPORT struct blake2b_state *
_Py_LibHacl_Hacl_Hash_Blake2b_Simd256_malloc_with_params_and_key(
    blake2_params *p, bool last_node, uint8_t *key) {
    return _Py_LibHacl_Hacl_Hash_Blake2b_malloc_with_params_and_key(
        p, last_node, key);
}

HASH_EXPORT hash_status _Py_LibHacl_Hacl_Hash_Blake2b_Simd256_update(
    struct blake2b_state *s, uint8_t *in, uint32_t len) {
    return _Py_LibHacl_Hacl_Hash_Blake2b_update(s, in, len);
}

HASH_EXPORT uint8_t _Py_LibHacl_Hacl_Hash_Blake2b_Simd256_digest(
    struct blake2b_state *s, uint8_t *out) {
    return _Py_LibHacl_Hacl_Hash_Blake2b_digest(s, out);
}

HASH_EXPORT blake2_info _Py_LibHacl_Hacl_Hash_Blake2b_Simd256_info(
    struct blake2b_state *s) {
    return _Py_LibHacl_Hacl_Hash_Blake2b_info(s);
}

HASH_EXPORT struct blake2b_state *_Py_LibHacl_Hacl_Hash_Blake2b_Simd256_copy(
    struct blake2b_state *s) {
    return _Py_LibHacl_Hacl_Hash_Blake2b_copy(s);
}

HASH_EXPORT void _Py_LibHacl_Hacl_Hash_Blake2b_Simd256_free(
    struct blake2b_state *s) {
    _Py_LibHacl_Hacl_Hash_Blake2b_free(s);
}

HASH_EXPORT struct blake2s_state *
_Py_LibHacl_Hacl_Hash_Blake2s_Simd128_malloc_with_params_and_key(
    blake2_params *p, bool last_node, uint8_t *key) {
    return _Py_LibHacl_Hacl_Hash_Blake2s_malloc_with_params_and_key(
        p, last_node, key);
}

HASH_EXPORT hash_status _Py_LibHacl_Hacl_Hash_Blake2s_Simd128_update(
    struct blake2s_state *s, uint8_t *in, uint32_t len) {
    return _Py_LibHacl_Hacl_Hash_Blake2s_update(s, in, len);
}

HASH_EXPORT uint8_t _Py_LibHacl_Hacl_Hash_Blake2s_Simd128_digest(
    struct blake2s_state *s, uint8_t *out) {
    return _Py_LibHacl_Hacl_Hash_Blake2s_digest(s, out);
}

HASH_EXPORT blake2_info _Py_LibHacl_Hacl_Hash_Blake2s_Simd128_info(
    struct blake2s_state *s) {
    return _Py_LibHacl_Hacl_Hash_Blake2s_info(s);
}

HASH_EXPORT struct blake2s_state *_Py_LibHacl_Hacl_Hash_Blake2s_Simd128_copy(
    struct blake2s_state *s) {
    return _Py_LibHacl_Hacl_Hash_Blake2s_copy(s);
}

HASH_EXPORT void _Py_LibHacl_Hacl_Hash_Blake2s_Simd128_free(
    struct blake2s_state *s) {
    _Py_LibHacl_Hacl_Hash_Blake2s_free(s);
}
