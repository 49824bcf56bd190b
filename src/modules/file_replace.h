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
#include <vector>

namespace brm::mod::files {

inline std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A name for a temporary file next to `path`: "." + name + random suffix +
// ".tmp".  `attempt` varies the fallback when no random bytes are at hand.
inline std::string temporary_name(const std::string& path, int attempt) {
  const size_t slash = path.rfind('/');
  const std::string head = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  uint64_t salt = 0;
  if (getrandom(&salt, sizeof salt, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof salt))
    salt = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(time(nullptr)) ^
           (attempt * 0x9E3779B97F4A7C15ull);
  char suffix[32];
  snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(salt));
  return head + "." + name + suffix;
}

// Opens a new file next to `path` under a temporary name, created
// exclusively and without following links (O_EXCL|O_NOFOLLOW: an existing
// file or a link planted under that name is never opened), with `mode` less
// the umask.  Returns the descriptor, or -1 with errno.
inline int open_temporary(const std::string& path, std::string& temporary, mode_t mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    temporary = temporary_name(path, attempt);
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// The file that will replace `path`, while it is written.  Where the file
// system allows it, it has no name at all (O_TMPFILE) until it is complete,
// so a process killed meanwhile leaves nothing behind; elsewhere it has a
// temporary name (open_temporary) from the start.
struct NewFile {
  int fd = -1;
  std::string temporary;  // empty while the file has no name
};

// Opens `file` in the directory of `path` with `mode` less the umask.
// false with errno on failure.
inline bool open_new_file(const std::string& path, NewFile& file, mode_t mode) {
#ifdef O_TMPFILE
  file.fd = open(dir_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (file.fd >= 0) return true;
  // Kernels and file systems without unnamed files say so in one of these.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
#endif
  file.fd = open_temporary(path, file.temporary, mode);
  return file.fd >= 0;
}

// Gives the unnamed file `fd` the name `name` (which must not exist):
// through /proc, else by AT_EMPTY_PATH (which needs privilege).  0, or -1
// with errno.
inline int link_unnamed(int fd, const std::string& name) {
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT && errno != EPERM && errno != EACCES) return -1;
#ifdef AT_EMPTY_PATH
  return linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
#else
  return -1;
#endif
}

// Names the complete unnamed file: `path` itself when nothing stands there
// (no other name ever exists), else a temporary name that is then renamed
// over `path`.  The temporary lives only between two system calls.
inline bool name_unnamed(NewFile& file, const std::string& path) {
  if (link_unnamed(file.fd, path) == 0) return true;
  if (errno != EEXIST) return false;
  for (int attempt = 0; attempt < 16; ++attempt) {
    file.temporary = temporary_name(path, attempt);
    if (link_unnamed(file.fd, file.temporary) == 0) return rename(file.temporary.c_str(), path.c_str()) == 0;
    if (errno != EEXIST) {
      file.temporary.clear();
      return false;
    }
  }
  file.temporary.clear();
  errno = EEXIST;
  return false;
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

// Finishes a replacement begun with `open_new_file`: when `ok` (every write
// done), flushes the file, puts it in place of `path` and closes it.  On any
// failure nothing of it stays (a temporary name is removed) and false is
// returned with the errno of the failing step.
inline bool commit_new_file(NewFile& file, const std::string& path, bool ok) {
  int error = ok ? 0 : errno;
  if (ok && fsync(file.fd) < 0) ok = false, error = errno;
  if (file.temporary.empty()) {
    if (ok && !name_unnamed(file, path)) ok = false, error = errno;
    if (close(file.fd) < 0 && ok) ok = false, error = errno;
  } else {
    if (close(file.fd) < 0 && ok) ok = false, error = errno;
    if (ok && rename(file.temporary.c_str(), path.c_str()) < 0) ok = false, error = errno;
  }
  file.fd = -1;
  if (ok) {
    sync_directory_of(path);
    return true;
  }
  if (!file.temporary.empty()) unlink(file.temporary.c_str());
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

// Resolves `path` component by component as the kernel does and applies
// that test to every link met on the way: in the path's folders as well as
// at its end, and in the targets of links.  Returns true when one of them is
// planted: another user's link in /tmp/shared must not choose where a file
// below /tmp/shared/link/ is written.  A path that cannot be resolved to its
// end (a missing component, an unreadable folder, a loop) stops the walk;
// `open` then reports it.
inline bool path_has_planted_link(const std::string& path) {
  // What is left to resolve, last component first; `done` is resolved and
  // holds no link, so ".." can be taken from it lexically.
  std::vector<std::string> pending;
  auto push_components = [&pending](const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
      const size_t slash = text.find('/', start);
      const size_t end = slash == std::string::npos ? text.size() : slash;
      if (end > start) parts.emplace_back(text, start, end - start);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  std::string done = !path.empty() && path[0] == '/' ? "" : ".";
  push_components(path);
  int links = 0;
  while (!pending.empty()) {
    const std::string part = pending.back();
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (done == "." || done.ends_with("/..") || done == "..") {
        done = done == "." ? ".." : done + "/..";
      } else if (!done.empty()) {
        done = dir_of(done);
        if (done == "/") done.clear();
      }
      continue;
    }
    const std::string next = done + "/" + part;
    struct stat st;
    if (lstat(next.c_str(), &st) < 0) return false;
    if (!S_ISLNK(st.st_mode)) {
      done = next;
      continue;
    }
    if (is_planted_link(next, st)) return true;
    if (++links > 40) return false;
    char target[PATH_MAX];
    const ssize_t n = readlink(next.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;
    const std::string resolved(target, static_cast<size_t>(n));
    if (resolved[0] == '/') done.clear();
    push_components(resolved);
  }
  return false;
}

}  // namespace brm::mod::files
