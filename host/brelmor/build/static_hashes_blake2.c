/* BLAKE2b and BLAKE2s for programs that link the interpreter statically (see
 * static_hashes.h for what the interpreter's hash modules expect). */

#include "static_hashes.h"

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
