/* MD5, SHA-1 and SHA-2 for programs that link the interpreter statically (see
 * static_hashes.h for what the interpreter's hash modules expect). */

#include "static_hashes.h"

/* ------------------------------------------------------------------------ */
/* MD5                                                                       */
/* ------------------------------------------------------------------------ */

struct md5_state {
    /* Chaining value: four 32-bit words, seeded in malloc, updated by md5_compress after each
       64-byte block and written out little-endian by digest. */
    uint32_t h[4];
    /* Count of message bytes passed to update so far; digest multiplies it by 8 to form the bit
       length, so 3 bytes become 24 bits. */
    uint64_t total_len;
    /* Number of bytes currently waiting in buf; md_absorb receives it by address so it can advance
       across calls. */
    size_t buf_len;
    /* Holds the tail of the message that has not yet filled a 64-byte block. */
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

/* Takes void * so md_absorb and md_pad can drive the MD5, SHA-1 and SHA-256 compressions through
   one function-pointer type; chain must point at four uint32_t words. */
static void md5_compress(void *chain, const uint8_t *block) {
    uint32_t *h = chain;
    uint32_t m[16];
    /* MD5 reads the block as sixteen little-endian words, unlike the SHA functions below. */
    for (int i = 0; i < 16; i++) {
        m[i] = load32_le(block + 4 * i);
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    /* Sixty-four steps in four rounds of sixteen; each round picks its own boolean function f and
       its own order g for the message words. */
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
            /* Word index example: at i = 17, g = (85 + 1) % 16 = 6. */
            g = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            /* At i = 33, g = (99 + 5) % 16 = 8. */
            g = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            /* At i = 50, g = 350 % 16 = 14. */
            g = (7 * i) % 16;
            break;
        }
        /* The rotation comes from the row for the round and column i % 4; at i = 17 that is
           md5_shift[1][1] = 9. All additions wrap modulo 2^32 because the operands are uint32_t. */
        uint32_t next = b + rotl32(a + f + md5_t[i] + m[g],
                                   md5_shift[round][i % 4]);
        /* Registers shift one place each step, so the new word sits in b and the old d falls away. */
        a = d;
        d = c;
        c = b;
        b = next;
    }
    /* Adding the working registers back into the chaining value is the feed-forward that ends each
       block. */
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

/* Returns NULL when state_new does; the chaining words are seeded only for a state that was
   actually obtained. */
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
    /* The limit is checked before anything changes, so a refused call leaves total_len, buf and h
       as they were. */
    if (too_long(s->total_len, len, MD_MAX_BYTES_64BIT_LENGTH)) {
        return HASH_MAX_LENGTH_EXCEEDED;
    }
    s->total_len += len;
    /* 64 is the MD5 block size in bytes. */
    md_absorb(s->h, md5_compress, 64, s->buf, &s->buf_len, in, len);
    return HASH_SUCCESS;
}

HASH_EXPORT void _Py_LibHacl_Hacl_Hash_MD5_digest(struct md5_state *s,
                                                  uint8_t *out) {
    /* Works on a copy of the chaining value, so s->h and total_len stay unchanged and the caller
       may keep updating after a digest. */
    uint32_t h[4];
    uint8_t length[8];
    memcpy(h, s->h, sizeof h);
    /* Bit count modulo 2^64, written little-endian as MD5 requires. */
    store64_le(length, s->total_len << 3);
    md_pad(h, md5_compress, 64, s->buf, s->buf_len, length, sizeof length);
    for (int i = 0; i < 4; i++) {
        store32_le(out + 4 * i, h[i]);
    }
    /* Wipes the local copy of the final chaining value before returning. */
    wipe(h, sizeof h);
}

HASH_EXPORT struct md5_state *_Py_LibHacl_Hacl_Hash_MD5_copy(
    struct md5_state *s) {
    /* The whole struct, including buffered bytes and the length counter, is duplicated, so the
       copy continues the same message independently. */
    return state_copy(s, sizeof *s);
}

HASH_EXPORT void _Py_LibHacl_Hacl_Hash_MD5_free(struct md5_state *s) {
    state_free(s, sizeof *s);
}

/* ------------------------------------------------------------------------ */
/* SHA-1                                                                     */
/* ------------------------------------------------------------------------ */

struct sha1_state {
    /* Five chaining words; otherwise the layout and field rules match md5_state. */
    uint32_t h[5];
    uint64_t total_len;
    size_t buf_len;
    uint8_t buf[64];
};

static void sha1_compress(void *chain, const uint8_t *block) {
    uint32_t *h = chain;
    /* Eighty-entry message schedule: sixteen loaded words plus sixty-four expanded ones. */
    uint32_t w[80];
    for (int t = 0; t < 16; t++) {
        w[t] = load32_be(block + 4 * t);
    }
    for (int t = 16; t < 80; t++) {
        /* Each expanded word mixes four earlier ones; at t = 16 these are w[13], w[8], w[2] and
           w[0]. */
        w[t] = rotl32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    /* Four stages of twenty steps each choose f and k; the second and fourth stages share the
       parity function but use different constants. */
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
        /* b is rotated by 30 as it moves into c, a step MD5's register shift does not have. */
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

/* The first four words equal MD5's initial values; the fifth is SHA-1's own. */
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
    /* The bit count is written big-endian here, the opposite of MD5. */
    store64_be(length, s->total_len << 3);
    md_pad(h, sha1_compress, 64, s->buf, s->buf_len, length, sizeof length);
    /* 20 bytes of output, each word big-endian. */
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
    /* Eight chaining words; the seed decides whether the state computes SHA-224 or SHA-256. */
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

/* Second 32 bits of the fractional parts of the square roots of the 9th to
 * 16th primes. */
static const uint32_t sha224_iv[8] = {
    0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
    0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4,
};

static void sha256_compress(void *chain, const uint8_t *block) {
    uint32_t *h = chain;
    /* Sixty-four-word schedule, one word per compression step. */
    uint32_t w[64];
    for (int t = 0; t < 16; t++) {
        w[t] = load32_be(block + 4 * t);
    }
    for (int t = 16; t < 64; t++) {
        uint32_t s0 = rotr32(w[t - 15], 7) ^ rotr32(w[t - 15], 18) ^
                      (w[t - 15] >> 3);
        uint32_t s1 = rotr32(w[t - 2], 17) ^ rotr32(w[t - 2], 19) ^
                      (w[t - 2] >> 10);
        /* Schedule example: at t = 16 the new word combines w[0], s0 of w[1], w[9] and s1 of
           w[14]. */
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    uint32_t e = h[4], f = h[5], g = h[6], hh = h[7];
    /* Each step computes t1 from e, f, g, hh and the step's constant and word, and t2 from a, b,
       c; the registers then shift down one place, with t1 added into e and t1 + t2 entering as a. */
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

/* Shared constructor for both output lengths: copies 32 bytes of seed into h, only when state_new
   succeeded. */
static struct sha256_state *sha256_new(const uint32_t iv[8]) {
    struct sha256_state *s = state_new(sizeof *s);
    if (s != NULL) {
        memcpy(s->h, iv, sizeof s->h);
    }
    return s;
}

HASH_EXPORT struct sha256_state *_Py_LibHacl_Hacl_Hash_SHA2_malloc_224(void) {
    /* Seeds with sha224_iv; the same update, digest, copy and free functions then serve this
       state. */
    return sha256_new(sha224_iv);
}

HASH_EXPORT struct sha256_state *_Py_LibHacl_Hacl_Hash_SHA2_malloc_256(void) {
    return sha256_new(sha256_iv);
}

HASH_EXPORT hash_status _Py_LibHacl_Hacl_Hash_SHA2_update_256(
    struct sha256_state *s, uint8_t *in, uint32_t len) {
    /* The same byte cap as MD5 and SHA-1, because the length field written by digest is 64 bits
       wide. */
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
    /* Bit count modulo 2^64, big-endian, written after h has been copied as in the other digests. */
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
    /* Eight 64-bit chaining words; the seed selects SHA-384 or SHA-512. */
    uint64_t h[8];
    uint64_t total_len;
    size_t buf_len;
    /* 128-byte block buffer, twice the size used by the 32-bit-word algorithms. */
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

/* First 64 bits of the fractional parts of the square roots of the 9th to
 * 16th primes. */
static const uint64_t sha384_iv[8] = {
    0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
    0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
    0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4,
};

static void sha512_compress(void *chain, const uint8_t *block) {
    uint64_t *h = chain;
    /* Eighty-entry schedule of big-endian 64-bit words. */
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

/* Copies 64 bytes of seed into h, only when state_new succeeded. */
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
    /* Caps total_len itself at UINT64_MAX bytes; the 128-bit length field holds eight times any
       such count. */
    if (too_long(s->total_len, len, UINT64_MAX)) {
        return HASH_MAX_LENGTH_EXCEEDED;
    }
    s->total_len += len;
    /* 128 is the block size passed to md_absorb for this family. */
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
    /* The low half keeps the bottom 64 bits of the bit count. Example: total_len = 2^61 bytes
       gives 2^64 bits, so the high half holds 1 and this half 0. */
    store64_be(length + 8, s->total_len << 3);
    /* All 16 length bytes are passed, so md_pad receives the 128-bit field whole. */
    md_pad(h, sha512_compress, 128, s->buf, s->buf_len, length,
           sizeof length);
    for (int i = 0; i < 8; i++) {
        /* 64 bytes of output as eight big-endian 64-bit words. */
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
