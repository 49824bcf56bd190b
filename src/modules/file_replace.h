// Writing a file by replacing it whole, shared by the key and token commands:
// the bytes go into a new file created next to the target, which is flushed
// and then renamed over it.  No existing inode, open descriptor or symbolic
// link ever sees the new bytes, and a write that fails midway (disk full,
// file-size limit) leaves the old file as it was.
//
// Also here: the test the kernel makes before it follows a symbolic link in a
// sticky, world-writable directory (fs.protected_symlinks), which the
// commands apply themselves, whatever that setting says.
//
// Plain POSIX calls only; callers run them without the interpreter lock.
#pragma once

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace brm::mod::files {

inline std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Opens a new file next to `path` ("." + name + random suffix + ".tmp"),
// created exclusively and without following links (O_EXCL|O_NOFOLLOW: an
// existing file or a link planted under that name is never opened), with
// `mode` less the umask.  Returns the descriptor, or -1 with errno.
inline int open_temporary(const std::string& path, std::string& temporary, mode_t mode) {
  const size_t slash = path.rfind('/');
  const std::string head = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint64_t salt = 0;
    if (getrandom(&salt, sizeof salt, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof salt))
      salt = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(time(nullptr)) ^
             (attempt * 0x9E3779B97F4A7C15ull);
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(salt));
    temporary = head + "." + name + suffix;
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Writes all `size` bytes; false with errno on failure.
inline bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Flushes the directory that holds `path`, so that a rename into it lasts
// too.  Best effort: a file system that cannot sync a directory changes
// nothing about the result.
inline void sync_directory_of(const std::string& path) {
  const int fd = open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Finishes a replacement begun with `open_temporary`: when `ok` (every write
// done), flushes and closes `fd` and renames `temporary` over `path`.  On
// any failure the temporary is removed and false returned with the errno of
// the failing step.
inline bool commit_temporary(int fd, const std::string& temporary, const std::string& path, bool ok) {
  int error = ok ? 0 : errno;
  if (ok && fsync(fd) < 0) ok = false, error = errno;
  if (close(fd) < 0 && ok) ok = false, error = errno;
  if (ok && rename(temporary.c_str(), path.c_str()) < 0) ok = false, error = errno;
  if (ok) {
    sync_directory_of(path);
    return true;
  }
  unlink(temporary.c_str());
  errno = error;
  return false;
}

// Whether the kernel, with fs.protected_symlinks set, refuses to follow the
// link at `path` (its lstat in `link`): a link in a sticky, world-writable
// directory, owned neither by the follower nor by the directory's owner.
// That is how another user's link planted in /tmp is told from one's own.
inline bool is_planted_link(const std::string& path, const struct stat& link) {
  struct stat dir;
  if (stat(dir_of(path).c_str(), &dir) < 0) return true;  // cannot tell: do not follow
  const mode_t sticky_and_open = S_ISVTX | S_IWOTH;
  if ((dir.st_mode & sticky_and_open) != sticky_and_open) return false;
  return link.st_uid != geteuid() && link.st_uid != dir.st_uid;
}

// Applies that test to every link of the chain that starts at `path`
// (whose lstat is `st`, a link).  Returns true when one of them is planted.
// A chain that cannot be read to its end is left to `open` to report.
inline bool link_chain_is_planted(std::string path, struct stat st) {
  for (int hops = 0; hops < 40 && S_ISLNK(st.st_mode); ++hops) {
    if (is_planted_link(path, st)) return true;
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;
    std::string next(target, static_cast<size_t>(n));
    path = next[0] == '/' ? next : dir_of(path) + "/" + next;
    if (lstat(path.c_str(), &st) < 0) return false;
  }
  return false;
}

}  // namespace brm::mod::files
