/* The folders of a one-file program's start-up executable: which folders it
 * may trust, the locks on the folders it unpacks into, and the removal of
 * those that no living run holds.  Compiled together with onefile_stub.c
 * (this part first).
 *
 * A folder is trusted only when every folder on its path, from the root, is
 * owned by root or by the user and writable by nobody else, unless sticky
 * (like /tmp: then what is in it must itself be root's or the user's, which
 * the next component's check ensures).  The path is walked through open
 * handles, one component at a time, each checked before the next is looked
 * up in it; a symbolic link on the way (itself root's or the user's) is
 * followed and its target walked and checked the same way.  Once the whole
 * path has passed, only root and the user can change what it names, so the
 * start-up program, the loader and the interpreter may use the path itself
 * afterwards.
 *
 * A folder being unpacked is locked (flock) by the process that fills it for
 * as long as that process needs it.  A leftover whose lock can be taken
 * belongs to no living run (a run killed while unpacking, say): the next run
 * removes it, through handles and without following any link. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

enum { TRUST_DEPTH = 128, TRUST_LINKS = 40 };

/* What open_trusted found: a folder to trust, none there, or one that
 * someone else could replace. */
enum { TRUSTED = 0, NOT_THERE = -1, UNSAFE = -2 };

/* A folder of the user's own: a real folder owned by the user that nobody
 * else can write. */
static int private_directory(const struct stat *info) {
    return S_ISDIR(info->st_mode) && info->st_uid == geteuid() && !(info->st_mode & (S_IWGRP | S_IWOTH));
}

/* Whether one component of a path (a folder or a link) may be trusted:
 * TRUSTED, or UNSAFE or NOT_THERE with why not in ``why``. */
static int trusted_component(const struct stat *info, const char *shown, char *why, size_t size) {
    if (info->st_uid != 0 && info->st_uid != geteuid())
        snprintf(why, size, "%s belongs to another user (uid %u)", shown, (unsigned)info->st_uid);
    else if (S_ISLNK(info->st_mode))
        return TRUSTED;
    else if (!S_ISDIR(info->st_mode)) {
        snprintf(why, size, "%s: %s", shown, strerror(errno = ENOTDIR));
        return NOT_THERE;
    } else if ((info->st_mode & (S_IWGRP | S_IWOTH)) && !(info->st_mode & S_ISVTX))
        snprintf(why, size, "%s may be written by others (mode %04o)", shown, (unsigned)(info->st_mode & 07777));
    else
        return TRUSTED;
    return UNSAFE;
}

/* Opens the folder ``path`` (absolute) after checking every component from
 * the root: a handle (O_PATH) and TRUSTED, or NOT_THERE (errno set, the
 * cause in ``why``) or UNSAFE (the component and what is wrong with it in
 * ``why``). */
static int open_trusted(const char *path, int *result, char *why, size_t size) {
    char pending[2 * PATH_MAX], shown[PATH_MAX], name[NAME_MAX + 1], target[PATH_MAX];
    int stack[TRUST_DEPTH], depth = 0, links = 0, outcome = NOT_THERE, fd;
    size_t lengths[TRUST_DEPTH];
    const char *rest;
    struct stat info;
    *result = -1;
    if (path[0] != '/' || snprintf(pending, sizeof pending, "%s", path) >= (int)sizeof pending) {
        snprintf(why, size, "%s: not an absolute path", path);
        errno = EINVAL;
        return NOT_THERE;
    }
    fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &info) < 0) {
        snprintf(why, size, "/: %s", strerror(errno));
        if (fd >= 0) close(fd);
        return NOT_THERE;
    }
    strcpy(shown, "/");
    stack[depth] = fd, lengths[depth++] = 1;
    if ((outcome = trusted_component(&info, "/", why, size)) != TRUSTED) goto done;
    outcome = NOT_THERE;
    rest = pending;
    for (;;) {
        size_t length, at = lengths[depth - 1];
        while (*rest == '/') rest++;
        if (*rest == '\0') break;
        length = strcspn(rest, "/");
        if (length > NAME_MAX) {
            snprintf(why, size, "%s: %s", path, strerror(errno = ENAMETOOLONG));
            goto done;
        }
        memcpy(name, rest, length);
        name[length] = '\0';
        rest += length;
        if (strcmp(name, ".") == 0) continue;
        if (strcmp(name, "..") == 0) {
            if (depth > 1) {
                close(stack[--depth]);
                shown[lengths[depth - 1]] = '\0';
            }
            continue;
        }
        if (at + length + 2 > sizeof shown) {
            snprintf(why, size, "%s: %s", path, strerror(errno = ENAMETOOLONG));
            goto done;
        }
        snprintf(shown + at, sizeof shown - at, "%s%s", at > 1 ? "/" : "", name);
        fd = openat(stack[depth - 1], name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || fstat(fd, &info) < 0) {
            snprintf(why, size, "%s: %s", shown, strerror(errno));
            if (fd >= 0) close(fd);
            goto done;
        }
        if ((outcome = trusted_component(&info, shown, why, size)) != TRUSTED) {
            close(fd);
            goto done;
        }
        outcome = NOT_THERE;
        if (S_ISLNK(info.st_mode)) {
            /* Followed: what is left of the path goes on from its target. */
            ssize_t got = readlinkat(fd, "", target, sizeof target - 1);
            close(fd);
            if (got <= 0 || ++links > TRUST_LINKS) {
                snprintf(why, size, "%s: %s", shown, strerror(errno = got <= 0 ? EINVAL : ELOOP));
                goto done;
            }
            target[got] = '\0';
            if (strlen(target) + strlen(rest) + 2 > sizeof pending) {
                snprintf(why, size, "%s: %s", path, strerror(errno = ENAMETOOLONG));
                goto done;
            }
            {
                char joined[2 * PATH_MAX];
                snprintf(joined, sizeof joined, "%s/%s", target, rest);
                strcpy(pending, joined);
            }
            rest = pending;
            if (target[0] == '/')
                while (depth > 1) close(stack[--depth]);
            shown[lengths[depth - 1]] = '\0';
            continue;
        }
        if (depth == TRUST_DEPTH) {
            close(fd);
            snprintf(why, size, "%s: %s", path, strerror(errno = ENAMETOOLONG));
            goto done;
        }
        stack[depth] = fd, lengths[depth++] = strlen(shown);
    }
    *result = stack[--depth];
    outcome = TRUSTED;
done:
    while (depth > 0) close(stack[--depth]);
    return outcome;
}

/* ------------------------------------------------------------ removal */

/* A listing of the open folder ``dir`` through a handle of its own (the
 * caller's stays open); NULL when it cannot be read. */
static DIR *open_listing(int dir) {
    int listing = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *stream = listing < 0 ? NULL : fdopendir(listing);
    if (stream == NULL && listing >= 0) close(listing);
    return stream;
}

/* Removes everything in the open folder ``dir``, following no link. */
static void remove_contents(int dir) {
    struct dirent *item;
    DIR *stream = open_listing(dir);
    if (stream == NULL) return;
    while ((item = readdir(stream)) != NULL) {
        struct stat info;
        if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0) continue;
        if (fstatat(dir, item->d_name, &info, AT_SYMLINK_NOFOLLOW) < 0) continue;
        if (S_ISDIR(info.st_mode)) {
            int inner = openat(dir, item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (inner >= 0) {
                remove_contents(inner);
                close(inner);
            }
            unlinkat(dir, item->d_name, AT_REMOVEDIR);
        } else {
            unlinkat(dir, item->d_name, 0);
        }
    }
    closedir(stream);
}

/* Removes ``name`` in the open folder ``parent`` and all it holds. */
static void remove_tree_at(int parent, const char *name) {
    struct stat info;
    if (fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) < 0) return;
    if (S_ISDIR(info.st_mode)) {
        int dir = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir >= 0) {
            remove_contents(dir);
            close(dir);
        }
        unlinkat(parent, name, AT_REMOVEDIR);
    } else {
        unlinkat(parent, name, 0);
    }
}

/* Whether ``name`` in ``parent`` is still the folder open as ``fd``. */
static int still_named(int parent, const char *name, int fd) {
    struct stat named, opened;
    return fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &opened) == 0
        && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

/* The name of a folder made by new_locked_folder: ``<prefix>...``, ending
 * in a dot and mkdtemp's six characters. */
static int leftover_name(const char *name, const char *prefix) {
    size_t length = strlen(name), i;
    if (strncmp(name, prefix, strlen(prefix)) != 0 || length < strlen(prefix) + 7 || name[length - 7] != '.')
        return 0;
    for (i = length - 6; i < length; i++)
        if (!((name[i] >= 'a' && name[i] <= 'z') || (name[i] >= 'A' && name[i] <= 'Z')
              || (name[i] >= '0' && name[i] <= '9')))
            return 0;
    return 1;
}

/* Removes the user's leftovers in ``parent`` named as new_locked_folder
 * names folders made with ``prefix``: folders of this user's that no
 * living process holds locked.
 * The lock is taken before anything is removed, and the name checked to be
 * still that folder's (a run renames its folder into place while it holds
 * the lock). */
static void remove_leftovers(int parent, const char *prefix) {
    struct dirent *item;
    DIR *stream = open_listing(parent);
    if (stream == NULL) return;
    while ((item = readdir(stream)) != NULL) {
        struct stat info;
        int fd;
        if (!leftover_name(item->d_name, prefix)) continue;
        if (fstatat(parent, item->d_name, &info, AT_SYMLINK_NOFOLLOW) < 0 || !S_ISDIR(info.st_mode)
            || info.st_uid != geteuid())
            continue;
        fd = openat(parent, item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(parent, item->d_name, fd)) {
            remove_contents(fd);
            unlinkat(parent, item->d_name, AT_REMOVEDIR);
        }
        close(fd);
    }
    closedir(stream);
}

/* A new folder (0700) ``<prefix>XXXXXX`` in the open, trusted folder
 * ``parent`` (whose path is ``parent_path``), locked: the lock's handle,
 * with its path in ``path`` and its name in ``name`` (pointing into path);
 * -1 with errno set when none can be made. */
static int new_locked_folder(int parent, const char *parent_path, const char *prefix, char *path, size_t size,
                             const char **name) {
    int attempt;
    for (attempt = 0; attempt < 8; attempt++) {
        int fd;
        if (snprintf(path, size, "%s%s%sXXXXXX", parent_path, parent_path[strlen(parent_path) - 1] == '/' ? "" : "/",
                     prefix) >= (int)size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        *name = strrchr(path, '/') + 1;
        if (mkdtemp(path) == NULL) return -1;
        fd = openat(parent, *name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        /* Another run may have taken it for a leftover between mkdtemp and
           the lock: then it is gone (or going), and another name is tried. */
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(parent, *name, fd)) return fd;
        if (fd >= 0) close(fd);
    }
    errno = EAGAIN;
    return -1;
}

#ifdef ONEFILE_TEST_HOOKS
/* Test builds only: stops the process (SIGSTOP) at the named point when
 * BRELMOR_ONEFILE_TEST_PAUSE names it, so that a test can act there. */
static void test_pause(const char *point) {
    const char *wanted = getenv("BRELMOR_ONEFILE_TEST_PAUSE");
    if (wanted != NULL && strcmp(wanted, point) == 0) raise(SIGSTOP);
}
#else
#define test_pause(point) ((void)0)
#endif
