/* The start-up executable of a one-file program (brelmor build --onefile).
 *
 * The file is this executable, linked statically, followed by the program's
 * standalone folder: each file compressed with zlib, then a manifest (each
 * file's path, mode, size, place in this file and SHA-256) and a trailer that
 * says where the manifest is.  At start-up the folder is made available in a
 * directory only the user can write, and the program runs from there as it
 * runs from its folder (through the folder's own dynamic loader, without any
 * LD_* variable):
 *
 * - kept between runs: <cache>/brelmor-onefile/<id>, where <cache> is
 *   $XDG_CACHE_HOME or $HOME/.cache and <id> names the content.  Before it
 *   is used, every file in it is checked against the manifest (type, owner,
 *   mode, size and SHA-256) and nothing else may be there; a directory that
 *   fails is removed and unpacked afresh.  Unpacking goes into a new
 *   directory first, renamed into place when complete;
 * - where no such directory can be had (no home, a read-only one, an empty
 *   root), or where programs may not run from it (mounted noexec): a new
 *   directory (mkdtemp, 0700) in $TMPDIR, /tmp, /var/tmp, /dev/shm or the
 *   executable's own folder, the first in a parent that nobody else can
 *   rename it in and that programs can run from.  The program then runs as
 *   a child; this process waits for it, passes on the signals it gets,
 *   removes the directory and exits as the child did.
 *
 * Nothing is read from /proc: the executable finds itself through AT_EXECFN
 * (else argv[0]). */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

/* Filled in by brelmor build. */
#ifndef PROGRAM
#error "PROGRAM (the program's file in lib/) must be defined"
#endif
#ifndef LOADER
#error "LOADER (the dynamic loader's file in lib/) must be defined"
#endif
#ifndef PASS_ARGV0
#define PASS_ARGV0 1
#endif
#ifndef MARK_SECTION
#define MARK_SECTION ".brelmor"
#endif

/* Recognised by brelmor build before it replaces an existing file. */
__attribute__((used, section(MARK_SECTION)))
static const char built_by_brelmor[] = "built by brelmor build";

static const char trailer_magic[8] = {'B', 'R', 'L', 'M', '1', 'F', 'I', 'L'};
enum { TRAILER_SIZE = 8 + 8 + 8 + 32 };

static const char *self_name = "program";

static void fail(const char *what, const char *detail) {
    fprintf(stderr, "%s: %s%s%s\n", self_name, what, detail ? ": " : "", detail ? detail : "");
    exit(127);
}

/* ------------------------------------------------------------ SHA-256 */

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

typedef struct {
    uint32_t state[8];
    uint64_t length;
    unsigned char buffer[64];
    size_t used;
} sha256_t;

#define ROR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))

static void compress_portable(uint32_t s[8], const unsigned char *p, size_t blocks) {
    for (; blocks > 0; blocks--, p += 64) {
        uint32_t w[64], a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
        int t;
        for (t = 0; t < 16; t++)
            w[t] = (uint32_t)p[4 * t] << 24 | (uint32_t)p[4 * t + 1] << 16 | (uint32_t)p[4 * t + 2] << 8 | p[4 * t + 3];
        for (t = 16; t < 64; t++)
            w[t] = w[t - 16] + (ROR(w[t - 15], 7) ^ ROR(w[t - 15], 18) ^ (w[t - 15] >> 3)) + w[t - 7]
                 + (ROR(w[t - 2], 17) ^ ROR(w[t - 2], 19) ^ (w[t - 2] >> 10));
        for (t = 0; t < 64; t++) {
            uint32_t t1 = h + (ROR(e, 6) ^ ROR(e, 11) ^ ROR(e, 25)) + ((e & f) ^ (~e & g)) + sha_k[t] + w[t];
            uint32_t t2 = (ROR(a, 2) ^ ROR(a, 13) ^ ROR(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
        }
        s[0] += a; s[1] += b; s[2] += c; s[3] += d; s[4] += e; s[5] += f; s[6] += g; s[7] += h;
    }
}

#if defined(__x86_64__)
/* The x86 SHA extensions: sha256rnds2 does two rounds on the working
 * variables held as ABEF and CDGH; the message schedule runs four words at
 * a time with msg1 and msg2. */
__attribute__((target("sha,sse4.1")))
static void compress_shani(uint32_t s[8], const unsigned char *p, size_t blocks) {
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
        for (j = 0; j < 16; j++) {
            if (j >= 4) {
                __m128i older = _mm_sha256msg1_epu32(w[j % 4], w[(j + 1) % 4]);
                __m128i w7 = _mm_alignr_epi8(w[(j + 3) % 4], w[(j + 2) % 4], 4);
                w[j % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(older, w7), w[(j + 3) % 4]);
            }
            wk = _mm_add_epi32(w[j % 4], _mm_loadu_si128((const __m128i *)(sha_k + 4 * j)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            wk = _mm_shuffle_epi32(wk, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
        }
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
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1)) return 0;
    if (__get_cpuid_max(0, NULL) < 7) return 0;
    __cpuid_count(7, 0, a, b, c, d);
    return (b & (1u << 29)) != 0;
}
#endif

static void (*sha256_compress)(uint32_t *, const unsigned char *, size_t) = compress_portable;

static void sha256_init(sha256_t *h) {
    static const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(h->state, initial, sizeof initial);
    h->length = 0;
    h->used = 0;
}

static void sha256_update(sha256_t *h, const unsigned char *data, size_t size) {
    h->length += size;
    if (h->used) {
        size_t take = 64 - h->used < size ? 64 - h->used : size;
        memcpy(h->buffer + h->used, data, take);
        h->used += take, data += take, size -= take;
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
    size_t padding = (h->used < 56 ? 56 : 120) - h->used;
    int i;
    for (i = 0; i < 8; i++) pad[padding + i] = (unsigned char)(bits >> (56 - 8 * i));
    sha256_update(h, pad, padding + 8);
    for (i = 0; i < 8; i++) {
        out[4 * i] = (unsigned char)(h->state[i] >> 24);
        out[4 * i + 1] = (unsigned char)(h->state[i] >> 16);
        out[4 * i + 2] = (unsigned char)(h->state[i] >> 8);
        out[4 * i + 3] = (unsigned char)h->state[i];
    }
}

/* ------------------------------------------------------------ the manifest */

/* In an entry's mode: the entry is a symbolic link (its data the target). */
#define LINK_FLAG 0x10000u

/* Files are checked in pieces of this size, each against its own SHA-256,
 * so that the pieces of one large file are checked in parallel. */
#define PIECE ((uint64_t)1 << 20)

typedef struct {
    char *path;       /* relative, '/'-separated, no "." or ".." parts */
    uint32_t mode;    /* permission bits, and LINK_FLAG */
    uint64_t size, offset, packed;
    const unsigned char *sha;  /* the SHA-256 of each piece (one for an empty file or a link) */
    const unsigned char *map;  /* while checking: the file's bytes */
} entry_t;

static uint64_t pieces_of(uint64_t size) {
    return size == 0 ? 1 : (size + PIECE - 1) / PIECE;
}

static entry_t *entries;
static size_t entry_count;
static unsigned char content_id[32];

static uint64_t le64(const unsigned char *p) {
    uint64_t v = 0;
    int i;
    for (i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

static int read_all(int fd, void *buffer, size_t size, off_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t got = pread(fd, (char *)buffer + done, size - done, offset + (off_t)done);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            return -1;
        }
        done += (size_t)got;
    }
    return 0;
}

static int path_is_safe(const char *path) {
    const char *part = path;
    if (*path == '\0' || *path == '/') return 0;
    for (;;) {
        const char *end = strchr(part, '/');
        size_t length = end ? (size_t)(end - part) : strlen(part);
        if (length == 0 || (length == 1 && part[0] == '.') || (length == 2 && part[0] == '.' && part[1] == '.'))
            return 0;
        if (!end) return 1;
        part = end + 1;
    }
}

static void read_manifest(int fd, uint64_t file_size) {
    unsigned char trailer[TRAILER_SIZE], *data, *p, *end;
    uint64_t offset, size;
    size_t i;
    if (file_size < TRAILER_SIZE || read_all(fd, trailer, TRAILER_SIZE, (off_t)(file_size - TRAILER_SIZE)) < 0
        || memcmp(trailer, trailer_magic, 8) != 0)
        fail("damaged program file", "no contents found");
    offset = le64(trailer + 8);
    size = le64(trailer + 16);
    memcpy(content_id, trailer + 24, 32);
    if (offset > file_size - TRAILER_SIZE || size > file_size - TRAILER_SIZE - offset || size < 4)
        fail("damaged program file", "bad manifest");
    data = malloc(size + 1);  /* kept: the entries point into it */
    if (data == NULL || read_all(fd, data, size, (off_t)offset) < 0) fail("cannot read the program file", NULL);
    p = data, end = data + size;
    entry_count = (size_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24);
    p += 4;
    entries = calloc(entry_count ? entry_count : 1, sizeof *entries);
    if (entries == NULL) fail("out of memory", NULL);
    for (i = 0; i < entry_count; i++) {
        size_t length;
        if (end - p < 2) fail("damaged program file", "bad manifest");
        length = (size_t)(p[0] | p[1] << 8);
        p += 2;
        if ((size_t)(end - p) < length + 4 + 24) fail("damaged program file", "bad manifest");
        entries[i].path = strndup((const char *)p, length);
        p += length;
        entries[i].mode = (uint32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24);
        entries[i].size = le64(p + 4);
        entries[i].offset = le64(p + 12);
        entries[i].packed = le64(p + 20);
        p += 28;
        if (entries[i].path == NULL || strlen(entries[i].path) != length || !path_is_safe(entries[i].path)
            || entries[i].offset > offset || entries[i].packed > offset - entries[i].offset
            || entries[i].size > file_size * 1024 || (uint64_t)(end - p) / 32 < pieces_of(entries[i].size))
            fail("damaged program file", "bad manifest entry");
        entries[i].sha = p;
        p += 32 * pieces_of(entries[i].size);
    }
    if (p != end) fail("damaged program file", "bad manifest");
}

/* ------------------------------------------------------------ checking */

static int join(char *out, size_t size, const char *a, const char *b) {
    int n = snprintf(out, size, "%s/%s", a, b);
    return n < 0 || (size_t)n >= size ? -1 : 0;
}

/* Whether the name (relative to the top directory) is a file of the
 * manifest or a directory that holds one. */
static int expected_name(const char *relative, int *is_dir) {
    size_t i, length = strlen(relative);
    for (i = 0; i < entry_count; i++) {
        if (strcmp(entries[i].path, relative) == 0) {
            *is_dir = 0;
            return 1;
        }
        if (strncmp(entries[i].path, relative, length) == 0 && entries[i].path[length] == '/') {
            *is_dir = 1;
            return 1;
        }
    }
    return 0;
}

/* A directory of ours: a real directory owned by the user that nobody
 * else can write. */
static int private_directory(const struct stat *info) {
    return S_ISDIR(info->st_mode) && info->st_uid == geteuid() && !(info->st_mode & (S_IWGRP | S_IWOTH));
}

/* Every name below top/relative must be expected, every directory ours. */
static int only_expected(const char *top, const char *relative) {
    char path[PATH_MAX], child[PATH_MAX];
    struct stat info;
    struct dirent *item;
    DIR *dir;
    int ok = 1;
    if (relative[0] ? join(path, sizeof path, top, relative) < 0
                    : snprintf(path, sizeof path, "%s", top) >= (int)sizeof path)
        return 0;
    if (lstat(path, &info) < 0 || !private_directory(&info)) return 0;
    dir = opendir(path);
    if (dir == NULL) return 0;
    while (ok && (item = readdir(dir)) != NULL) {
        int is_dir;
        if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0) continue;
        if (relative[0] ? join(child, sizeof child, relative, item->d_name) < 0
                        : snprintf(child, sizeof child, "%s", item->d_name) >= (int)sizeof child) {
            ok = 0;
            break;
        }
        if (!expected_name(child, &is_dir)) ok = 0;
        else if (is_dir) ok = only_expected(top, child);
    }
    closedir(dir);
    return ok;
}

static void digest_of(const unsigned char *data, size_t size, unsigned char out[32]) {
    sha256_t hash;
    sha256_init(&hash);
    sha256_update(&hash, data, size);
    sha256_final(&hash, out);
}

/* The digests of two pieces of the same whole-block length, on two streams
 * at once where the processor has the SHA extensions. */
static void digests_of_pair(const unsigned char *a, const unsigned char *b, size_t size, unsigned char out_a[32],
                            unsigned char out_b[32]) {
#if defined(__x86_64__)
    if (sha256_compress == compress_shani && size % 64 == 0) {
        sha256_t ha, hb;
        sha256_init(&ha);
        sha256_init(&hb);
        compress_shani_x2(ha.state, a, hb.state, b, size / 64);
        ha.length = hb.length = size;
        sha256_final(&ha, out_a);
        sha256_final(&hb, out_b);
        return;
    }
#endif
    digest_of(a, size, out_a);
    digest_of(b, size, out_b);
}

/* Opens and maps one file (or reads one link) of the manifest, checking
 * what is not its content: type, owner, mode and size. */
static int open_entry(const char *top, entry_t *entry) {
    char path[PATH_MAX];
    struct stat info;
    void *map;
    int fd;
    entry->map = NULL;
    if (join(path, sizeof path, top, entry->path) < 0) return 0;
    if (entry->mode & LINK_FLAG) {
        char target[PATH_MAX];
        unsigned char digest[32];
        ssize_t length = readlink(path, target, sizeof target);
        if (length < 0 || (uint64_t)length != entry->size) return 0;
        digest_of((const unsigned char *)target, (size_t)length, digest);
        return memcmp(digest, entry->sha, 32) == 0;
    }
    fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    if (fstat(fd, &info) < 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()
        || (info.st_mode & (S_IWGRP | S_IWOTH)) || (uint64_t)info.st_size != entry->size) {
        close(fd);
        return 0;
    }
    if (entry->size > 0) {
        map = mmap(NULL, (size_t)entry->size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            close(fd);
            return 0;
        }
        entry->map = map;
    }
    close(fd);
    return 1;
}

/* The pieces of all files, shared out among the checking threads. */
static size_t piece_total;
static size_t *piece_entry;
static uint64_t *piece_index;
static size_t next_piece;
static int piece_failed;

/* One piece: where it starts and how long it is (0 for a link's). */
static const unsigned char *piece_bytes(size_t k, size_t *length) {
    const entry_t *entry = &entries[piece_entry[k]];
    uint64_t start = piece_index[k] * PIECE;
    if (entry->mode & LINK_FLAG) {
        *length = 0;
        return NULL;
    }
    *length = (size_t)(entry->size - start < PIECE ? entry->size - start : PIECE);
    return entry->map ? entry->map + start : (const unsigned char *)"";
}

static void check_digest(size_t k, const unsigned char digest[32]) {
    if (memcmp(digest, entries[piece_entry[k]].sha + 32 * piece_index[k], 32) != 0)
        __atomic_store_n(&piece_failed, 1, __ATOMIC_RELAXED);
}

static void *check_pieces(void *unused) {
    (void)unused;
    for (;;) {
        /* Two pieces at a time: two whole ones are hashed side by side. */
        size_t k = __atomic_fetch_add(&next_piece, 2, __ATOMIC_RELAXED), first_length, second_length;
        const unsigned char *first, *second;
        unsigned char digest[32], other[32];
        if (k >= piece_total || __atomic_load_n(&piece_failed, __ATOMIC_RELAXED)) return NULL;
        first = piece_bytes(k, &first_length);
        second = k + 1 < piece_total ? piece_bytes(k + 1, &second_length) : NULL;
        if (first && second && first_length == PIECE && second_length == PIECE) {
            digests_of_pair(first, second, PIECE, digest, other);
            check_digest(k, digest);
            check_digest(k + 1, other);
            continue;
        }
        if (first) {
            digest_of(first, first_length, digest);
            check_digest(k, digest);
        }
        if (second) {
            digest_of(second, second_length, other);
            check_digest(k + 1, other);
        }
    }
}

static int folder_matches(const char *top) {
    pthread_t threads[7];
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    int started = 0, ok = 1, i;
    size_t e, k = 0;
    uint64_t piece;
    if (!only_expected(top, "")) return 0;
    piece_total = 0;
    for (e = 0; e < entry_count; e++) {
        if (ok && !open_entry(top, &entries[e])) ok = 0;
        piece_total += (size_t)pieces_of(entries[e].size);
    }
    piece_entry = ok ? calloc(piece_total, sizeof *piece_entry) : NULL;
    piece_index = ok ? calloc(piece_total, sizeof *piece_index) : NULL;
    if (piece_entry == NULL || piece_index == NULL) ok = 0;
    if (ok) {
        for (e = 0; e < entry_count; e++)
            for (piece = 0; piece < pieces_of(entries[e].size); piece++, k++) {
                piece_entry[k] = e;
                piece_index[k] = piece;
            }
        next_piece = 0;
        piece_failed = 0;
        for (i = 0; i < (int)(sizeof threads / sizeof *threads) && i < cpus - 1; i++)
            if (pthread_create(&threads[i], NULL, check_pieces, NULL) == 0) started++;
        check_pieces(NULL);
        for (i = 0; i < started; i++) pthread_join(threads[i], NULL);
        ok = !piece_failed;
    }
    free(piece_entry);
    free(piece_index);
    for (e = 0; e < entry_count; e++)
        if (entries[e].map != NULL) {
            munmap((void *)entries[e].map, (size_t)entries[e].size);
            entries[e].map = NULL;
        }
    return ok;
}

/* ------------------------------------------------------------ unpacking */

static int remove_one(const char *path, const struct stat *info, int flag, struct FTW *ftw) {
    (void)info, (void)ftw;
    return flag == FTW_DP ? rmdir(path) : unlink(path);
}

static void remove_tree(const char *path) {
    nftw(path, remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

static int make_parents(const char *top, const char *relative) {
    char path[PATH_MAX];
    char *slash;
    if (join(path, sizeof path, top, relative) < 0) return -1;
    for (slash = path + strlen(top) + 1; (slash = strchr(slash, '/')) != NULL; slash++) {
        *slash = '\0';
        if (mkdir(path, 0700) < 0 && errno != EEXIST) return -1;
        *slash = '/';
    }
    return 0;
}

/* Writes one file of the manifest below top (a directory this process
 * just created), inflating it and checking its SHA-256. */
static int unpack_one(int self, const char *top, const entry_t *entry) {
    char path[PATH_MAX];
    unsigned char in[65536], out[65536], digest[32];
    uint64_t left = entry->packed, written = 0;
    z_stream stream;
    sha256_t hash;
    int fd, status = Z_OK;
    if (join(path, sizeof path, top, entry->path) < 0 || make_parents(top, entry->path) < 0) return -1;
    if (entry->mode & LINK_FLAG) {
        char target[PATH_MAX];
        if (entry->packed != entry->size || entry->size >= sizeof target
            || read_all(self, target, (size_t)entry->size, (off_t)entry->offset) < 0)
            return -1;
        target[entry->size] = '\0';
        digest_of((const unsigned char *)target, (size_t)entry->size, digest);
        if (memcmp(digest, entry->sha, 32) != 0) return -1;
        return symlink(target, path);
    }
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, entry->mode & 0755);
    if (fd < 0) return -1;
    memset(&stream, 0, sizeof stream);
    if (inflateInit(&stream) != Z_OK) {
        close(fd);
        return -1;
    }
    sha256_init(&hash);
    while (status != Z_STREAM_END) {
        size_t take = left < sizeof in ? (size_t)left : sizeof in;
        if (take == 0 || read_all(self, in, take, (off_t)(entry->offset + entry->packed - left)) < 0) break;
        left -= take;
        stream.next_in = in;
        stream.avail_in = (uInt)take;
        do {
            size_t made;
            stream.next_out = out;
            stream.avail_out = sizeof out;
            status = inflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END) goto broken;
            made = sizeof out - stream.avail_out;
            if (write(fd, out, made) != (ssize_t)made || written + made > entry->size) goto broken;
            /* Each piece's digest is checked as soon as the piece is whole. */
            while (made > 0) {
                size_t take = PIECE - written % PIECE < made ? (size_t)(PIECE - written % PIECE) : made;
                sha256_update(&hash, out + (sizeof out - stream.avail_out - made), take);
                written += take, made -= take;
                if (written % PIECE == 0 || written == entry->size) {
                    sha256_final(&hash, digest);
                    if (memcmp(digest, entry->sha + 32 * ((written - 1) / PIECE), 32) != 0) goto broken;
                    sha256_init(&hash);
                }
            }
        } while (stream.avail_out == 0 && status != Z_STREAM_END);
    }
broken:
    inflateEnd(&stream);
    if (close(fd) < 0 || status != Z_STREAM_END || written != entry->size) return -1;
    if (entry->size == 0) {
        digest_of((const unsigned char *)"", 0, digest);
        if (memcmp(digest, entry->sha, 32) != 0) return -1;
    }
    return 0;
}

static int unpack(int self, const char *top) {
    size_t i;
    for (i = 0; i < entry_count; i++)
        if (unpack_one(self, top, &entries[i]) < 0) return -1;
    return 0;
}

/* ------------------------------------------------------------ where */

/* A folder nobody else can rename things in: ours or root's, and not
 * writable by others unless sticky. */
static int safe_parent(const char *path) {
    struct stat info;
    if (stat(path, &info) < 0 || !S_ISDIR(info.st_mode)) return 0;
    if (info.st_uid != geteuid() && info.st_uid != 0) return 0;
    return !(info.st_mode & (S_IWGRP | S_IWOTH)) || (info.st_mode & S_ISVTX);
}

static int own_folder(const char *path) {
    struct stat info;
    if (mkdir(path, 0700) < 0 && errno != EEXIST) return 0;
    return lstat(path, &info) == 0 && private_directory(&info);
}

/* <cache>/brelmor-onefile/<id>, unpacked and checked; 0 when there is no
 * such place to be had. */
static int kept_folder(int self, char *top, size_t size) {
    const char *cache = getenv("XDG_CACHE_HOME"), *home = getenv("HOME");
    char base[PATH_MAX], staging[PATH_MAX], id[33];
    int i;
    if (cache != NULL && cache[0] == '/') {
        if (snprintf(base, sizeof base, "%s", cache) >= (int)sizeof base) return 0;
    } else if (home != NULL && home[0] == '/' && strcmp(home, "/") != 0) {
        struct stat info;
        if (stat(home, &info) < 0 || !S_ISDIR(info.st_mode)) return 0;
        if (snprintf(base, sizeof base, "%s/.cache", home) >= (int)sizeof base) return 0;
    } else {
        return 0;
    }
    if (mkdir(base, 0700) < 0 && errno != EEXIST) return 0;
    if (!safe_parent(base)) return 0;
    if (strlen(base) + 20 >= sizeof base) return 0;
    strcat(base, "/brelmor-onefile");
    if (!own_folder(base)) return 0;
    for (i = 0; i < 16; i++) snprintf(id + 2 * i, 3, "%02x", content_id[i]);
    if (snprintf(top, size, "%s/%s", base, id) >= (int)size
        || snprintf(staging, sizeof staging, "%s/.%s.XXXXXX", base, id) >= (int)sizeof staging)
        return 0;
    if (folder_matches(top)) return 1;
    if (access(top, F_OK) == 0 || errno != ENOENT) {
        /* Damaged or altered: moved aside and removed, then unpacked again. */
        char aside[PATH_MAX];
        if (snprintf(aside, sizeof aside, "%s/.%s.old.%ld", base, id, (long)getpid()) >= (int)sizeof aside
            || rename(top, aside) < 0)
            return 0;
        remove_tree(aside);
    }
    if (mkdtemp(staging) == NULL) return 0;
    if (unpack(self, staging) < 0) {
        remove_tree(staging);
        fail("cannot unpack the program", staging);
    }
    if (rename(staging, top) < 0) {
        /* Another run of the program unpacked it meanwhile. */
        remove_tree(staging);
        return folder_matches(top);
    }
    return 1;
}

/* The places a folder for one run may be made in, in order. */
static void fresh_places(const char *places[5], const char *own) {
    const char *tmpdir = getenv("TMPDIR");
    places[0] = tmpdir && tmpdir[0] == '/' ? tmpdir : NULL;
    places[1] = "/tmp";
    places[2] = "/var/tmp";
    places[3] = "/dev/shm";
    places[4] = own;
}

/* A new folder for this run only in ``place``, unpacked; 0 when none can
 * be made there. */
static int fresh_folder(int self, char *top, size_t size, const char *place) {
    if (place == NULL || !safe_parent(place)) return 0;
    if (snprintf(top, size, "%s/.brelmor-%s.XXXXXX", place, self_name) >= (int)size) return 0;
    if (mkdtemp(top) == NULL) return 0;
    if (unpack(self, top) == 0) return 1;
    remove_tree(top);
    return 0;
}

/* ------------------------------------------------------------ running */

static char **program_arguments(const char *top, int argc, char **argv) {
    static char lib[PATH_MAX], loader[PATH_MAX], program[PATH_MAX];
    char **args = calloc((size_t)argc + 8, sizeof *args);
    int count = 0, index;
    if (args == NULL) fail("out of memory", NULL);
    if (snprintf(lib, sizeof lib, "%s/lib", top) >= (int)sizeof lib
        || snprintf(loader, sizeof loader, "%s/%s", lib, LOADER) >= (int)sizeof loader
        || snprintf(program, sizeof program, "%s/%s", lib, PROGRAM) >= (int)sizeof program)
        fail("path too long", top);
    args[count++] = loader;
    args[count++] = "--library-path";
    args[count++] = lib;
#if PASS_ARGV0
    if (argc > 0) {
        args[count++] = "--argv0";
        args[count++] = argv[0];
    }
#endif
    args[count++] = program;
    for (index = 1; index < argc; index++) args[count++] = argv[index];
    args[count] = NULL;
    return args;
}

static char **clean_environment(char **envp) {
    int count = 0, index;
    char **env;
    for (index = 0; envp[index] != NULL; index++) count++;
    env = calloc((size_t)count + 1, sizeof *env);
    if (env == NULL) fail("out of memory", NULL);
    count = 0;
    for (index = 0; envp[index] != NULL; index++)
        if (strncmp(envp[index], "LD_", 3) != 0) env[count++] = envp[index];
    return env;
}

static volatile pid_t child;

static void pass_on(int signal_number) {
    if (child > 0) kill(child, signal_number);
}

/* Starts the program as a child: its pid, or -1 with errno set when it
 * could not be run (a folder programs may not run from, for one): the
 * child reports a failed exec through a pipe that a successful one closes. */
static pid_t start_child(char **args, char **env) {
    int report[2], error = 0;
    ssize_t got;
    pid_t pid;
    if (pipe2(report, O_CLOEXEC) < 0) return -1;
    pid = fork();
    if (pid < 0) {
        error = errno;
        close(report[0]);
        close(report[1]);
        errno = error;
        return -1;
    }
    if (pid == 0) {
        close(report[0]);
        execve(args[0], args, env);
        error = errno;
        if (write(report[1], &error, sizeof error) < 0) _exit(127);
        _exit(127);
    }
    close(report[1]);
    do got = read(report[0], &error, sizeof error);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == (ssize_t)sizeof error) {
        waitpid(pid, NULL, 0);
        errno = error;
        return -1;
    }
    return pid;
}

/* Waits for the program started as a child, removes the folder, and ends
 * as it did.  Signals sent to this process go on to the program; those a
 * terminal sends to the whole process group (interrupt, quit) reach the
 * program directly and are ignored here. */
static int wait_and_remove(const char *top, pid_t pid) {
    static const int passed[] = {SIGHUP, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM};
    struct sigaction action;
    int status, i;
    child = pid;
    memset(&action, 0, sizeof action);
    action.sa_handler = pass_on;
    sigemptyset(&action.sa_mask);
    for (i = 0; i < (int)(sizeof passed / sizeof *passed); i++) sigaction(passed[i], &action, NULL);
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) {
            status = 127 << 8;
            break;
        }
    remove_tree(top);
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}

int main(int argc, char **argv, char **envp) {
    static char top[PATH_MAX], own[PATH_MAX];
    const char *started = (const char *)getauxval(AT_EXECFN), *places[5];
    char **args, **env, *slash;
    struct stat info;
    int self, i;

    if (argc > 0 && argv[0] != NULL) {
        slash = strrchr(argv[0], '/');
        self_name = slash ? slash + 1 : argv[0];
    }
    if (started == NULL || started[0] == '\0') started = argc > 0 ? argv[0] : NULL;
    if (started == NULL) fail("cannot find the program file", NULL);
#if defined(__x86_64__)
    if (have_shani()) sha256_compress = compress_shani;
#endif
    self = open(started, O_RDONLY | O_CLOEXEC);
    if (self < 0 || fstat(self, &info) < 0) fail("cannot read the program file", started);
    read_manifest(self, (uint64_t)info.st_size);
    if (realpath(started, own) == NULL) fail("cannot find the program's folder", started);
    slash = strrchr(own, '/');
    if (slash == own) slash[1] = '\0';
    else *slash = '\0';

    env = clean_environment(envp);
    if (kept_folder(self, top, sizeof top)) {
        args = program_arguments(top, argc, argv);
        execve(args[0], args, env);
        /* Programs may not run from there (mounted noexec, say): this run
           goes on from a folder of its own. */
    }
    fresh_places(places, own);
    for (i = 0; i < 5; i++) {
        pid_t pid;
        if (!fresh_folder(self, top, sizeof top, places[i])) continue;
        pid = start_child(program_arguments(top, argc, argv), env);
        if (pid > 0) {
            close(self);
            return wait_and_remove(top, pid);
        }
        remove_tree(top);
    }
    fail("cannot unpack the program", "no folder of this user's own to unpack and run it in");
    return 127;
}
