/* The start-up executable of a one-file program (brelmor build --onefile).
 *
 * The file is this executable, linked statically, followed by the program's
 * standalone folder: each file compressed with zlib, then a manifest (each
 * file's path, mode, size, place in this file and SHA-256) and a trailer that
 * says where the manifest is and gives its SHA-256, the program's ID.  At
 * start-up the folder is made available in a directory only the user can
 * write, on a path nobody else can change (onefile_folders.c, compiled with
 * this file, says which folders are trusted), and the program runs from
 * there as it runs from its folder (through the folder's own dynamic loader,
 * without any LD_* variable):
 *
 * - kept between runs: <cache>/brelmor-onefile/<id>, where <cache> is
 *   $XDG_CACHE_HOME or $HOME/.cache and <id> names the content.  Before it
 *   is used, every file in it is checked against the manifest (type, owner,
 *   mode, size and SHA-256, which the seal of an earlier check spares for
 *   the files nothing touched since, see onefile_check.c) and nothing else
 *   may be there; a directory that fails is removed and unpacked afresh.  Unpacking goes into a new, locked
 *   directory first, renamed into place when complete; those left by runs
 *   that ended on the way are removed by the next run.  A cache folder on a
 *   path someone else could change is refused with one line saying why;
 * - where no such directory can be had (no home, a read-only one, one on
 *   such a path, an empty root), or where programs may not run from it
 *   (mounted noexec): a new directory (mkdtemp, 0700, locked) in $TMPDIR,
 *   /tmp, /var/tmp, /dev/shm or the executable's own folder, the first on a
 *   trusted path that programs can run from.  The program then runs as a
 *   child; this process waits for it, passes on the signals it gets,
 *   removes the directory and exits as the child did.
 *
 * A damaged program file is refused before anything is unpacked or removed
 * in its ID's name, and each unpacking failure says what failed.
 *
 * Nothing is read from /proc: the executable finds itself through AT_EXECFN
 * (else argv[0]). */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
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
#include <time.h>
#include <unistd.h>
#include <zlib.h>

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
    unsigned char trailer[TRAILER_SIZE], digest[32], *data, *p, *end;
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
    /* The manifest must be the one the ID names before anything is trusted
       or removed in its name. */
    digest_of(data, (size_t)size, digest);
    if (memcmp(digest, content_id, 32) != 0) fail("damaged program file", "the manifest does not match its ID");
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
        /* Sorted by path, which the check of a kept folder relies on. */
        if (i > 0 && strcmp(entries[i - 1].path, entries[i].path) >= 0)
            fail("damaged program file", "bad manifest order");
        entries[i].sha = p;
        p += 32 * pieces_of(entries[i].size);
    }
    if (p != end) fail("damaged program file", "bad manifest");
}

/* ------------------------------------------------------------ checking */

/* In onefile_check.c, compiled after this file: whether a kept folder is
 * the program's (1) or not (0), and the seal that spares later runs from
 * reading all of it again. */
static int folder_matches(const char *top);
static void write_seal(const char *top);

static int join(char *out, size_t size, const char *a, const char *b) {
    int n = snprintf(out, size, "%s/%s", a, b);
    return n < 0 || (size_t)n >= size ? -1 : 0;
}

/* ------------------------------------------------------------ unpacking */

/* What stopped an unpacking: the place (no room, no right to write there:
 * another place may do) or the program file's content (damaged: no place
 * will do). */
enum { PLACE_FAULT = -1, CONTENT_FAULT = -2 };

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

static int write_all(int fd, const unsigned char *data, size_t size) {
    while (size > 0) {
        ssize_t done = write(fd, data, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return -1;
        data += done, size -= (size_t)done;
    }
    return 0;
}

/* Inflates one file's data from the program file into ``fd``, checking the
 * SHA-256 of each piece as soon as it is whole: 0, or a fault with its
 * cause in ``why``.  Each chunk of input is inflated until inflate has
 * nothing more to give for it; the output space may run out exactly as the
 * input does, and then the next call returns Z_BUF_ERROR, which only says
 * that more input is needed. */
static int inflate_into(int self, int fd, const entry_t *entry, char *why, size_t size) {
    unsigned char in[65536], out[65536], digest[32];
    uint64_t left = entry->packed, written = 0;
    z_stream stream;
    sha256_t hash;
    int status = Z_OK, fault = 0;
    memset(&stream, 0, sizeof stream);
    if (inflateInit(&stream) != Z_OK) {
        snprintf(why, size, "out of memory");
        return PLACE_FAULT;
    }
    sha256_init(&hash);
    while (status != Z_STREAM_END && !fault) {
        const unsigned char *next = out;
        size_t made;
        if (stream.avail_in == 0) {
            size_t take = left < sizeof in ? (size_t)left : sizeof in;
            if (take == 0) {
                snprintf(why, size, "its compressed data ends early");
                fault = CONTENT_FAULT;
                break;
            }
            if (read_all(self, in, take, (off_t)(entry->offset + entry->packed - left)) < 0) {
                snprintf(why, size, "cannot read the program file (%s)", errno ? strerror(errno) : "it ends early");
                fault = CONTENT_FAULT;
                break;
            }
            left -= take;
            stream.next_in = in;
            stream.avail_in = (uInt)take;
        }
        stream.next_out = out;
        stream.avail_out = sizeof out;
        status = inflate(&stream, Z_NO_FLUSH);
        if (status == Z_BUF_ERROR && stream.avail_in == 0) status = Z_OK;
        if (status != Z_OK && status != Z_STREAM_END) {
            snprintf(why, size, "damaged compressed data (%s)", stream.msg ? stream.msg : zError(status));
            fault = CONTENT_FAULT;
            break;
        }
        made = sizeof out - stream.avail_out;
        if (made > entry->size - written) {
            snprintf(why, size, "it inflates to more than its %llu bytes", (unsigned long long)entry->size);
            fault = CONTENT_FAULT;
            break;
        }
        if (write_all(fd, out, made) < 0) {
            snprintf(why, size, "%s", strerror(errno));
            fault = PLACE_FAULT;
            break;
        }
        while (made > 0 && !fault) {
            size_t take = PIECE - written % PIECE < made ? (size_t)(PIECE - written % PIECE) : made;
            sha256_update(&hash, next, take);
            next += take, written += take, made -= take;
            if (written % PIECE == 0 || written == entry->size) {
                sha256_final(&hash, digest);
                if (memcmp(digest, entry->sha + 32 * ((written - 1) / PIECE), 32) != 0) {
                    snprintf(why, size, "its content differs from the manifest's SHA-256");
                    fault = CONTENT_FAULT;
                }
                sha256_init(&hash);
            }
        }
    }
    if (!fault && (left != 0 || stream.avail_in != 0)) {
        snprintf(why, size, "data follows the end of its compressed data");
        fault = CONTENT_FAULT;
    }
    if (!fault && written != entry->size) {
        snprintf(why, size, "it inflates to %llu bytes, not %llu", (unsigned long long)written,
                 (unsigned long long)entry->size);
        fault = CONTENT_FAULT;
    }
    inflateEnd(&stream);
    return fault;
}

/* Writes one file of the manifest below top (a directory this process
 * just created): 0, or a fault with its cause in ``why``. */
static int unpack_one(int self, const char *top, const entry_t *entry, char *why, size_t size) {
    char path[PATH_MAX];
    unsigned char digest[32];
    int fd, fault;
    if (join(path, sizeof path, top, entry->path) < 0 || make_parents(top, entry->path) < 0) {
        snprintf(why, size, "%s", strerror(errno ? errno : ENAMETOOLONG));
        return PLACE_FAULT;
    }
    if (entry->mode & LINK_FLAG) {
        char target[PATH_MAX];
        if (entry->packed != entry->size || entry->size >= sizeof target
            || read_all(self, target, (size_t)entry->size, (off_t)entry->offset) < 0) {
            snprintf(why, size, "a damaged link entry");
            return CONTENT_FAULT;
        }
        target[entry->size] = '\0';
        digest_of((const unsigned char *)target, (size_t)entry->size, digest);
        if (memcmp(digest, entry->sha, 32) != 0) {
            snprintf(why, size, "its link target differs from the manifest's SHA-256");
            return CONTENT_FAULT;
        }
        if (symlink(target, path) == 0) return 0;
        snprintf(why, size, "%s", strerror(errno));
        return PLACE_FAULT;
    }
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, entry->mode & 0755);
    if (fd < 0) {
        snprintf(why, size, "%s", strerror(errno));
        return PLACE_FAULT;
    }
    fault = inflate_into(self, fd, entry, why, size);
    if (close(fd) < 0 && !fault) {
        snprintf(why, size, "%s", strerror(errno));
        return PLACE_FAULT;
    }
    if (!fault && entry->size == 0) {
        digest_of((const unsigned char *)"", 0, digest);
        if (memcmp(digest, entry->sha, 32) != 0) {
            snprintf(why, size, "its content differs from the manifest's SHA-256");
            return CONTENT_FAULT;
        }
    }
    return fault;
}

/* Unpacks every file below top: 0, or a fault with its cause (led by the
 * file's path) in ``why``. */
static int unpack(int self, const char *top, char *why, size_t size) {
    char cause[256];
    size_t i;
    for (i = 0; i < entry_count; i++) {
        int fault = unpack_one(self, top, &entries[i], cause, sizeof cause);
        if (fault) {
            snprintf(why, size, "%s: %s", entries[i].path, cause);
            return fault;
        }
        if (i == 0) test_pause("unpack");
    }
    return 0;
}

/* ------------------------------------------------------------ where */

/* Why no folder could be had so far, for the message when none can. */
static char problems[2048];

static void note_problem(const char *text) {
    size_t used = strlen(problems);
    snprintf(problems + used, sizeof problems - used, "%s%s", used ? "; " : "", text);
}

/* The kept folder is not used: why, and what to do, in one line. */
static void refuse_kept(const char *folder, const char *why, const char *remedy) {
    fprintf(stderr, "%s: not unpacking into %s: %s; %s (unpacked for this run only)\n", self_name, folder, why,
            remedy);
    note_problem(why);
}

/* <cache>/brelmor-onefile/<id>, unpacked and checked; 0 when there is no
 * such place to be had (why noted).  The cache folder's parent is checked
 * from the root before the cache folder is made in it, the cache folder
 * itself before brelmor-onefile is, which must then be the user's own. */
static int kept_folder(int self, char *top, size_t size) {
    const char *cache = getenv("XDG_CACHE_HOME"), *home = getenv("HOME"), *staging_name;
    static const char remedy[] = "set XDG_CACHE_HOME to a folder only you can change, or correct that folder's owner "
                                 "or mode";
    char base[PATH_MAX], ours[PATH_MAX], parent_path[PATH_MAX], staging[PATH_MAX], why[PATH_MAX + 256];
    char id[33], aside[64], prefix[40], *slash;
    int parent, folder, lock, outcome, existed, fault, open_error, i;
    struct stat info;
    if (cache != NULL && cache[0] == '/') {
        if (snprintf(base, sizeof base, "%s", cache) >= (int)sizeof base) return 0;
    } else if (home != NULL && home[0] == '/' && strcmp(home, "/") != 0) {
        if (snprintf(base, sizeof base, "%s/.cache", home) >= (int)sizeof base) return 0;
    } else {
        note_problem("no HOME or XDG_CACHE_HOME to keep it in");
        return 0;
    }
    while (strlen(base) > 1 && base[strlen(base) - 1] == '/') base[strlen(base) - 1] = '\0';
    strcpy(parent_path, base);
    slash = strrchr(parent_path, '/');
    slash[slash == parent_path ? 1 : 0] = '\0';
    outcome = open_trusted(parent_path, &parent, why, sizeof why);
    if (outcome == TRUSTED) {
        if (mkdirat(parent, strrchr(base, '/') + 1, 0700) < 0 && errno != EEXIST) {
            snprintf(why, sizeof why, "%s: %s", base, strerror(errno));
            outcome = NOT_THERE;
        }
        close(parent);
        if (outcome == TRUSTED) outcome = open_trusted(base, &parent, why, sizeof why);
    }
    if (outcome == UNSAFE) refuse_kept(base, why, remedy);
    if (outcome != TRUSTED) {
        if (outcome == NOT_THERE) note_problem(why);
        return 0;
    }
    snprintf(ours, sizeof ours, "%s/brelmor-onefile", strcmp(base, "/") == 0 ? "" : base);
    if (mkdirat(parent, "brelmor-onefile", 0700) < 0 && errno != EEXIST) {
        /* A read-only cache folder, say: nothing to refuse. */
        snprintf(why, sizeof why, "%s: %s", ours, strerror(errno));
        note_problem(why);
        close(parent);
        return 0;
    }
    folder = openat(parent, "brelmor-onefile", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    open_error = errno;
    if (folder >= 0 ? fstat(folder, &info) < 0 : fstatat(parent, "brelmor-onefile", &info, AT_SYMLINK_NOFOLLOW) < 0)
        info.st_mode = 0;
    close(parent);
    if (folder < 0 || !private_directory(&info)) {
        if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode))
            snprintf(why, sizeof why, "%s is %s", ours, S_ISLNK(info.st_mode) ? "a symbolic link" : "not a folder");
        else if (info.st_uid != geteuid())
            snprintf(why, sizeof why, "%s belongs to another user (uid %u)", ours, (unsigned)info.st_uid);
        else if (folder < 0)
            snprintf(why, sizeof why, "%s: %s", ours, strerror(open_error));
        else
            snprintf(why, sizeof why, "%s may be written by others (mode %04o)", ours,
                     (unsigned)(info.st_mode & 07777));
        refuse_kept(ours, why, "remove it, or make it yours with mode 0700");
        if (folder >= 0) close(folder);
        return 0;
    }
    remove_leftovers(folder, ".");
    for (i = 0; i < 16; i++) snprintf(id + 2 * i, 3, "%02x", content_id[i]);
    if (snprintf(top, size, "%s/%s", ours, id) >= (int)size) {
        close(folder);
        return 0;
    }
    existed = fstatat(folder, id, &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (existed && folder_matches(top)) {
        close(folder);
        return 1;
    }
    if (existed) {
        /* Damaged or altered: moved aside and removed, then unpacked again
           (a leftover of this, should the run end on the way, for the next
           run to remove). */
        snprintf(aside, sizeof aside, ".%s.old.%06lx", id, (unsigned long)getpid() & 0xffffff);
        if (renameat(folder, id, folder, aside) == 0) remove_tree_at(folder, aside);
    }
    snprintf(prefix, sizeof prefix, ".%s.", id);
    lock = new_locked_folder(folder, ours, prefix, staging, sizeof staging, &staging_name);
    if (lock < 0) {
        snprintf(why, sizeof why, "%s: %s", ours, strerror(errno));
        note_problem(why);
        close(folder);
        return 0;
    }
    fault = unpack(self, staging, why, sizeof why);
    if (fault) remove_tree_at(folder, staging_name);
    if (fault == CONTENT_FAULT) fail("cannot unpack the program", why);
    if (fault) {
        char noted[sizeof why + PATH_MAX];
        snprintf(noted, sizeof noted, "%s: %s", ours, why);
        note_problem(noted);
        existed = 0;
    } else if (renameat(folder, staging_name, folder, id) < 0) {
        /* Another run of the program unpacked it meanwhile. */
        remove_tree_at(folder, staging_name);
        existed = folder_matches(top);
    } else {
        existed = 1;
        write_seal(top);
    }
    close(lock);
    close(folder);
    return existed;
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

/* A new folder for this run only in ``place``, unpacked and locked: the
 * lock's handle, with the place's handle in ``parent`` and the folder's
 * name in ``name``; -1 when none can be made there (why noted). */
static int fresh_folder(int self, char *top, size_t size, const char *place, int *parent, const char **name) {
    char why[PATH_MAX + 256], noted[2 * PATH_MAX + 256], prefix[80];
    int lock, fault;
    if (place == NULL) return -1;
    if (open_trusted(place, parent, why, sizeof why) != TRUSTED) {
        note_problem(why);
        return -1;
    }
    remove_leftovers(*parent, ".brelmor-");
    snprintf(prefix, sizeof prefix, ".brelmor-%.64s.", self_name);
    lock = new_locked_folder(*parent, place, prefix, top, size, name);
    if (lock < 0) {
        snprintf(noted, sizeof noted, "%s: %s", place, strerror(errno));
        note_problem(noted);
        close(*parent);
        return -1;
    }
    fault = unpack(self, top, why, sizeof why);
    if (fault == 0) return lock;
    remove_tree_at(*parent, *name);
    if (fault == CONTENT_FAULT) fail("cannot unpack the program", why);
    snprintf(noted, sizeof noted, "%s: %s", place, why);
    note_problem(noted);
    close(lock);
    close(*parent);
    return -1;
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
 * child reports a failed exec through a pipe that a successful one closes.
 * The child holds the folder's lock too, so that the folder outlives this
 * process for as long as the program runs. */
static pid_t start_child(char **args, char **env, int lock) {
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
        fcntl(lock, F_SETFD, 0);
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

/* Waits for the program started as a child, removes the folder (``name``
 * in the open folder ``parent``, locked through ``lock``), and ends as it
 * did.  Signals sent to this process go on to the program; those a
 * terminal sends to the whole process group (interrupt, quit) reach the
 * program directly and are ignored here. */
static int wait_and_remove(int parent, const char *name, int lock, pid_t pid) {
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
    remove_tree_at(parent, name);
    close(lock);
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
        test_pause("exec");
        execve(args[0], args, env);
        /* Programs may not run from there (mounted noexec, say): this run
           goes on from a folder of its own. */
        {
            char noted[PATH_MAX + 64];
            snprintf(noted, sizeof noted, "%s: %s", top, strerror(errno));
            note_problem(noted);
        }
    }
    fresh_places(places, own);
    for (i = 0; i < 5; i++) {
        const char *name;
        int parent, lock = fresh_folder(self, top, sizeof top, places[i], &parent, &name);
        pid_t pid;
        if (lock < 0) continue;
        pid = start_child(program_arguments(top, argc, argv), env, lock);
        if (pid > 0) {
            close(self);
            return wait_and_remove(parent, name, lock, pid);
        }
        {
            char noted[PATH_MAX + 64];
            snprintf(noted, sizeof noted, "%s: %s", places[i], strerror(errno));
            note_problem(noted);
        }
        remove_tree_at(parent, name);
        close(lock);
        close(parent);
    }
    {
        char detail[sizeof problems + 64];
        snprintf(detail, sizeof detail, "no folder to unpack and run it in (%s)", problems[0] ? problems : "none");
        fail("cannot unpack the program", detail);
    }
    return 127;
}
