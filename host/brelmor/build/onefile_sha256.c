/* SHA-256 for the one-file start-up executable (compiled with
 * onefile_folders.c and onefile_stub.c, this part first): a portable
 * implementation, and on x86-64 one with the SHA instructions, also for two
 * streams side by side; sha256_compress is the one in use. */
#define _GNU_SOURCE
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

/* The 64 round constants: round t of the portable path adds sha_k[t], and the SHA-instruction
   paths load four at a time (sha_k + 4 * j) for the four rounds of step j. */
static const uint32_t sha_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

/* Running state of one hash: sha256_init must be called first, then any number of sha256_update
   calls, then sha256_final once; final pads through update, so the same object must be initialised
   again before reuse. */
typedef struct {
    uint32_t state[8];
    /* Count of bytes fed so far; sha256_final turns it into the bit length before the padding is
       added to it. */
    uint64_t length;
    unsigned char buffer[64];
    /* Bytes waiting in buffer for a full block; update leaves it between 0 and 63. */
    size_t used;
} sha256_t;

#define ROR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))

/* Compresses ``blocks`` whole 64-byte blocks into s in place; with 0 blocks s is untouched. */
static void compress_portable(uint32_t s[8], const unsigned char *p, size_t blocks) {
    for (; blocks > 0; blocks--, p += 64) {
        uint32_t w[64], a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
        int t;
        /* Block bytes are read big-endian, four to a word. */
        for (t = 0; t < 16; t++)
            w[t] = (uint32_t)p[4 * t] << 24 | (uint32_t)p[4 * t + 1] << 16 | (uint32_t)p[4 * t + 2] << 8 | p[4 * t + 3];
        /* Each later word mixes the words 16, 15, 7 and 2 back, so w[16] needs w[0], w[1], w[9]
           and w[14]. */
        for (t = 16; t < 64; t++)
            w[t] = w[t - 16] + (ROR(w[t - 15], 7) ^ ROR(w[t - 15], 18) ^ (w[t - 15] >> 3)) + w[t - 7]
                 + (ROR(w[t - 2], 17) ^ ROR(w[t - 2], 19) ^ (w[t - 2] >> 10));
        for (t = 0; t < 64; t++) {
            uint32_t t1 = h + (ROR(e, 6) ^ ROR(e, 11) ^ ROR(e, 25)) + ((e & f) ^ (~e & g)) + sha_k[t] + w[t];
            uint32_t t2 = (ROR(a, 2) ^ ROR(a, 13) ^ ROR(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
        }
        /* Feed-forward: the block's result is added to the state it started from, not stored over
           it. */
        s[0] += a; s[1] += b; s[2] += c; s[3] += d; s[4] += e; s[5] += f; s[6] += g; s[7] += h;
    }
}

#if defined(__x86_64__)
/* The x86 SHA extensions: sha256rnds2 does two rounds on the working
 * variables held as ABEF and CDGH; the message schedule runs four words at
 * a time with msg1 and msg2. */
__attribute__((target("sha,sse4.1")))
static void compress_shani(uint32_t s[8], const unsigned char *p, size_t blocks) {
    /* Byte shuffle applied to each 16 loaded bytes; it does the same work as the portable path's
       big-endian word assembly. */
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i dcba = _mm_loadu_si128((const __m128i *)s), hgfe = _mm_loadu_si128((const __m128i *)(s + 4));
    __m128i badc = _mm_shuffle_epi32(dcba, 0xB1), efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(badc, efgh, 8), cdgh = _mm_blend_epi16(efgh, badc, 0xF0);
    for (; blocks > 0; blocks--, p += 64) {
        __m128i abef_in = abef, cdgh_in = cdgh, w[4], wk;
        int j;
        /* Unrolled whole, so that w[] lives in registers. */
#pragma GCC unroll 4
        for (j = 0; j < 4; j++) w[j] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p + 16 * j)), swap);
#pragma GCC unroll 16
        /* Each step does four rounds; w[] is a ring of four registers, so from step 4 on w[j % 4]
           is overwritten with the next four schedule words. */
        for (j = 0; j < 16; j++) {
            if (j >= 4) {
                /* msg1 combines the oldest four words with the next four; the alignr gives the
                   words seven back, and msg2 adds the terms taken from the newest four words in
                   w[(j + 3) % 4]. */
                __m128i older = _mm_sha256msg1_epu32(w[j % 4], w[(j + 1) % 4]);
                __m128i w7 = _mm_alignr_epi8(w[(j + 3) % 4], w[(j + 2) % 4], 4);
                w[j % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(older, w7), w[(j + 3) % 4]);
            }
            wk = _mm_add_epi32(w[j % 4], _mm_loadu_si128((const __m128i *)(sha_k + 4 * j)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            /* sha256rnds2 reads only the low two words of wk, so the upper two are moved down for
               the second pair of rounds. */
            wk = _mm_shuffle_epi32(wk, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
        }
        /* Feed-forward, as in the portable loop. */
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }
    {
        __m128i feba = _mm_shuffle_epi32(abef, 0x1B), dchg = _mm_shuffle_epi32(cdgh, 0xB1);
        _mm_storeu_si128((__m128i *)s, _mm_blend_epi16(feba, dchg, 0xF0));
        _mm_storeu_si128((__m128i *)(s + 4), _mm_alignr_epi8(dchg, feba, 8));
    }
}

/* Two independent streams at once, each block of one beside the same block
 * of the other: sha256rnds2 waits on its previous result, and the second
 * stream fills those waits. */
__attribute__((target("sha,sse4.1")))
static void compress_shani_x2(uint32_t sa[8], const unsigned char *pa, uint32_t sb[8], const unsigned char *pb,
                              size_t blocks) {
    /* Same byte shuffle as in compress_shani. */
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i abef[2], cdgh[2];
    uint32_t *states[2] = {sa, sb};
    const unsigned char *p[2] = {pa, pb};
    int s, j;
    for (s = 0; s < 2; s++) {
        __m128i dcba = _mm_loadu_si128((const __m128i *)states[s]);
        __m128i hgfe = _mm_loadu_si128((const __m128i *)(states[s] + 4));
        __m128i badc = _mm_shuffle_epi32(dcba, 0xB1), efgh = _mm_shuffle_epi32(hgfe, 0x1B);
        abef[s] = _mm_alignr_epi8(badc, efgh, 8);
        cdgh[s] = _mm_blend_epi16(efgh, badc, 0xF0);
    }
    /* Both streams advance one block per pass, so each must hold ``blocks`` whole blocks. */
    for (; blocks > 0; blocks--, p[0] += 64, p[1] += 64) {
        __m128i abef_in[2] = {abef[0], abef[1]}, cdgh_in[2] = {cdgh[0], cdgh[1]}, w[2][4], wk[2];
#pragma GCC unroll 4
        for (j = 0; j < 4; j++) {
            w[0][j] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p[0] + 16 * j)), swap);
            w[1][j] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(p[1] + 16 * j)), swap);
        }
#pragma GCC unroll 16
        for (j = 0; j < 16; j++) {
            const __m128i k = _mm_loadu_si128((const __m128i *)(sha_k + 4 * j));
#pragma GCC unroll 2
            for (s = 0; s < 2; s++) {
                if (j >= 4) {
                    __m128i older = _mm_sha256msg1_epu32(w[s][j % 4], w[s][(j + 1) % 4]);
                    __m128i w7 = _mm_alignr_epi8(w[s][(j + 3) % 4], w[s][(j + 2) % 4], 4);
                    w[s][j % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(older, w7), w[s][(j + 3) % 4]);
                }
                wk[s] = _mm_add_epi32(w[s][j % 4], k);
            }
            /* The two streams' rounds are interleaved, so each sha256rnds2 follows one that does
               not feed it. */
            cdgh[0] = _mm_sha256rnds2_epu32(cdgh[0], abef[0], wk[0]);
            cdgh[1] = _mm_sha256rnds2_epu32(cdgh[1], abef[1], wk[1]);
            wk[0] = _mm_shuffle_epi32(wk[0], 0x0E);
            wk[1] = _mm_shuffle_epi32(wk[1], 0x0E);
            abef[0] = _mm_sha256rnds2_epu32(abef[0], cdgh[0], wk[0]);
            abef[1] = _mm_sha256rnds2_epu32(abef[1], cdgh[1], wk[1]);
        }
        for (s = 0; s < 2; s++) {
            abef[s] = _mm_add_epi32(abef[s], abef_in[s]);
            cdgh[s] = _mm_add_epi32(cdgh[s], cdgh_in[s]);
        }
    }
    for (s = 0; s < 2; s++) {
        __m128i feba = _mm_shuffle_epi32(abef[s], 0x1B), dchg = _mm_shuffle_epi32(cdgh[s], 0xB1);
        _mm_storeu_si128((__m128i *)states[s], _mm_blend_epi16(feba, dchg, 0xF0));
        _mm_storeu_si128((__m128i *)(states[s] + 4), _mm_alignr_epi8(dchg, feba, 8));
    }
}

static int have_shani(void) {
    unsigned a, b, c, d;
    /* Leaf 7 is read only after SSE4.1 is reported in leaf 1 and the highest leaf is at least 7. */
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1)) return 0;
    if (__get_cpuid_max(0, NULL) < 7) return 0;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & (1u << 29)) != 0;
}
#endif

/* Starts as the portable routine; whatever is stored here must take a state, a pointer and a count
   of whole 64-byte blocks. */
static void (*sha256_compress)(uint32_t *, const unsigned char *, size_t) = compress_portable;

static void sha256_init(sha256_t *h) {
    static const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(h->state, initial, sizeof initial);
    h->length = 0;
    h->used = 0;
}

/* First tops up a partial block, then compresses all whole blocks straight from data, then keeps
   the tail. Example: used 60, size 10 gives take 4, one block compressed, and the remaining 6
   bytes buffered with used 6. */
static void sha256_update(sha256_t *h, const unsigned char *data, size_t size) {
    h->length += size;
    if (h->used) {
        size_t take = 64 - h->used < size ? 64 - h->used : size;
        memcpy(h->buffer + h->used, data, take);
        h->used += take, data += take, size -= take;
        /* Still short of a block: everything fit in the buffer. */
        if (h->used < 64) return;
        sha256_compress(h->state, h->buffer, 1);
        h->used = 0;
    }
    if (size >= 64) {
        sha256_compress(h->state, data, size / 64);
        data += size & ~(size_t)63, size &= 63;
    }
    memcpy(h->buffer, data, size);
    h->used = size;
}

static void sha256_final(sha256_t *h, unsigned char out[32]) {
    uint64_t bits = h->length * 8;
    unsigned char pad[72] = {0x80};
    /* Padding runs from the 0x80 byte to byte 56 of a block, leaving 8 bytes for the length.
       Example: used 55 gives padding 1, so 9 bytes make one block; used 56 gives padding 64, so 72
       bytes make 128 and two blocks. The largest case, used 0 or 56, needs 72 bytes, the size of
       pad. */
    size_t padding = (h->used < 56 ? 56 : 120) - h->used;
    int i;
    for (i = 0; i < 8; i++) pad[padding + i] = (unsigned char)(bits >> (56 - 8 * i));
    /* The padded total is a multiple of 64, so this leaves used 0 and the state final. */
    sha256_update(h, pad, padding + 8);
    for (i = 0; i < 8; i++) {
        /* The state is written out big-endian, word by word. */
        out[4 * i] = (unsigned char)(h->state[i] >> 24);
        out[4 * i + 1] = (unsigned char)(h->state[i] >> 16);
        out[4 * i + 2] = (unsigned char)(h->state[i] >> 8);
        out[4 * i + 3] = (unsigned char)h->state[i];
    }
}

/* One-shot hash of a whole buffer; size 0 compresses only the padding block. */
static void digest_of(const unsigned char *data, size_t size, unsigned char out[32]) {
    sha256_t hash;
    sha256_init(&hash);
    sha256_update(&hash, data, size);
    sha256_final(&hash, out);
}
