/* SHA-3 and SHAKE for programs that link the interpreter statically (see
 * static_hashes.h for what the interpreter's hash modules expect). */

#include "static_hashes.h"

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
