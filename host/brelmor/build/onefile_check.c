/* Checking a kept folder before it is used, after onefile_stub.c (whose
 * manifest it checks against):
 *
 * - nothing may be in the folder but the manifest's files and links, the
 *   folders that hold them and the seal, every folder the user's own and
 *   writable by nobody else;
 * - every file must have the manifest's type, owner, mode and size;
 * - and the content of each piece of each file its SHA-256, unless the
 *   seal vouches for the file.
 *
 * The seal (brelmor.seal beside lib/, written after a complete unpacking or
 * a full check) records each file's inode, change time and size.  Whatever
 * changes a file's content, mode or owner, or puts another file in its
 * place, gives it a new change time or inode, which no process can set
 * back; a file that still shows what the seal recorded has not been touched
 * since it was checked.  A file whose change time is not older than the
 * seal itself may have changed within the same tick of the clock after it
 * was recorded, and is read again.  A seal that is missing, damaged or not
 * the user's own only means the full check. */

#define SEAL_NAME "brelmor.seal"
static const char seal_magic[8] = {'B', 'R', 'L', 'M', 'S', 'E', 'A', 'L'};
enum { SEAL_HEADER = 8 + 32 + 8, SEAL_RECORD = 32 };

/* Whether the name (relative to the top directory) is a file of the
 * manifest or a directory that holds one, or the seal.  The manifest is
 * sorted (read_manifest makes sure), so the files below a directory follow
 * one another from the first path not less than "<directory>/". */
static int expected_name(const char *relative, int *is_dir) {
    size_t low = 0, high = entry_count, length = strlen(relative);
    if (strcmp(relative, SEAL_NAME) == 0) {
        *is_dir = 0;
        return 1;
    }
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        if (strcmp(entries[middle].path, relative) < 0) low = middle + 1;
        else high = middle;
    }
    if (low < entry_count && strcmp(entries[low].path, relative) == 0) {
        *is_dir = 0;
        return 1;
    }
    /* Between "name" and "name/" only names that go on with a byte below
       '/' can come ("name-2", "name.py"): skip them. */
    while (low < entry_count && strncmp(entries[low].path, relative, length) == 0
           && (unsigned char)entries[low].path[length] < '/')
        low++;
    if (low < entry_count && strncmp(entries[low].path, relative, length) == 0 && entries[low].path[length] == '/') {
        *is_dir = 1;
        return 1;
    }
    return 0;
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

/* What the check asks of a file of the manifest but its content: a regular
 * file of the user's, writable by nobody else, of the manifest's size. */
static int file_matches(const struct stat *info, const entry_t *entry) {
    return S_ISREG(info->st_mode) && info->st_uid == geteuid() && !(info->st_mode & (S_IWGRP | S_IWOTH))
           && (uint64_t)info->st_size == entry->size;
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
    if (fstat(fd, &info) < 0 || !file_matches(&info, entry)) {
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

/* ------------------------------------------------------------ the seal */

static int older(struct timespec a, struct timespec b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

static void put64(unsigned char *p, uint64_t v) {
    int i;
    for (i = 0; i < 8; i++) p[i] = (unsigned char)(v >> (8 * i));
}

/* Stats one file or link of the manifest below ``dir`` (following no link),
 * checking what open_entry checks but its content. */
static int stat_entry(int dir, const entry_t *entry, struct stat *info) {
    if (fstatat(dir, entry->path, info, AT_SYMLINK_NOFOLLOW) < 0) return 0;
    if (entry->mode & LINK_FLAG) return S_ISLNK(info->st_mode) && (uint64_t)info->st_size == entry->size;
    return file_matches(info, entry);
}

/* Whether the seal vouches for every file of the folder. */
static int seal_matches(const char *top) {
    size_t size = SEAL_HEADER + SEAL_RECORD * entry_count, i;
    unsigned char *record = NULL;
    struct stat seal, info;
    int dir, fd = -1, ok = 0;
    dir = open(top, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) fd = openat(dir, SEAL_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && fstat(fd, &seal) == 0 && S_ISREG(seal.st_mode) && seal.st_uid == geteuid()
        && !(seal.st_mode & (S_IWGRP | S_IWOTH)) && (uint64_t)seal.st_size == size
        && (record = malloc(size)) != NULL && read_all(fd, record, size, 0) == 0
        && memcmp(record, seal_magic, 8) == 0 && memcmp(record + 8, content_id, 32) == 0
        && le64(record + 40) == entry_count) {
        ok = 1;
        for (i = 0; ok && i < entry_count; i++) {
            const unsigned char *r = record + SEAL_HEADER + SEAL_RECORD * i;
            ok = stat_entry(dir, &entries[i], &info) && (uint64_t)info.st_ino == le64(r)
                 && (uint64_t)info.st_ctim.tv_sec == le64(r + 8) && (uint64_t)info.st_ctim.tv_nsec == le64(r + 16)
                 && (uint64_t)info.st_size == le64(r + 24) && older(info.st_ctim, seal.st_mtim);
        }
    }
    free(record);
    if (fd >= 0) close(fd);
    if (dir >= 0) close(dir);
    return ok;
}

/* Seals a folder that has just been checked or unpacked.  The seal's own
 * time must be later than every file's change time for the seal to vouch
 * for them: it is touched again, a millisecond at a time, until it is (a
 * few ticks of the clock at most).  Failing to seal only costs the next run
 * a full check. */
static void write_seal(const char *top) {
    size_t size = SEAL_HEADER + SEAL_RECORD * entry_count, i;
    struct timespec latest = {0, 0}, pause = {0, 1000000};
    unsigned char *record;
    struct stat info;
    int dir, fd, tries;
    record = malloc(size);
    dir = record ? open(top, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (dir < 0) {
        free(record);
        return;
    }
    memcpy(record, seal_magic, 8);
    memcpy(record + 8, content_id, 32);
    put64(record + 40, entry_count);
    for (i = 0; i < entry_count; i++) {
        unsigned char *r = record + SEAL_HEADER + SEAL_RECORD * i;
        if (!stat_entry(dir, &entries[i], &info)) break;
        put64(r, (uint64_t)info.st_ino);
        put64(r + 8, (uint64_t)info.st_ctim.tv_sec);
        put64(r + 16, (uint64_t)info.st_ctim.tv_nsec);
        put64(r + 24, (uint64_t)info.st_size);
        if (older(latest, info.st_ctim)) latest = info.st_ctim;
    }
    fd = i == entry_count ? openat(dir, SEAL_NAME, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
    if (fd >= 0 && fchmod(fd, 0600) == 0 && write_all(fd, record, size) == 0) {
        for (tries = 0; tries < 100 && fstat(fd, &info) == 0 && !older(latest, info.st_mtim); tries++) {
            nanosleep(&pause, NULL);
            futimens(fd, NULL);
        }
    }
    if (fd >= 0) close(fd);
    close(dir);
    free(record);
}

static int folder_matches(const char *top) {
    pthread_t threads[7];
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    int started = 0, ok = 1, i;
    size_t e, k = 0;
    uint64_t piece;
    if (!only_expected(top, "")) return 0;
    if (seal_matches(top)) return 1;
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
    if (ok) write_seal(top);
    return ok;
}

