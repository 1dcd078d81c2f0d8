// The calls are defined here under their C library names: the executable's definitions come
// before the C library's for every caller in the process (the C++ library's file-system calls
// included), and each reaches the C library's own through dlsym(RTLD_NEXT). Built without
// _FORTIFY_SOURCE, whose inline wrappers would clash with these definitions; the fortified
// entry points that fortified callers use (__read_chk and the like) are defined too.

#include "simulation/fault_shim.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vandrel::testing {
namespace {

thread_local FsHook* t_hook = nullptr;
thread_local bool t_bypassed = false;

template <typename Function>
Function* real(const char* name) {
  void* found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) {
    std::fprintf(stderr, "fault shim: the C library has no %s\n", name);
    std::abort();
  }
  return reinterpret_cast<Function*>(found);
}

#define REAL(name, ...)      \
  using Fn = __VA_ARGS__;    \
  static Fn* const real_fn = vandrel::testing::real<Fn>(name)

// Lets the hook see the call, then makes it, or fails it with the hook's error.
template <typename Result, typename Call>
Result watched(const FsCallInfo& info, Result failure, Call&& call) {
  if (t_hook == nullptr || t_bypassed) return call();
  int error = 0;
  {
    const FsHookBypass bypass;
    error = t_hook->before(info);
  }
  if (error != 0) {
    errno = error;
    return failure;
  }
  const Result result = call();
  const int saved = errno;
  {
    const FsHookBypass bypass;
    long value = 0;
    if constexpr (std::is_pointer_v<Result>) {
      value = result == nullptr ? -1 : 0;
    } else {
      value = static_cast<long>(result);
    }
    t_hook->after(info, value);
  }
  errno = saved;
  return result;
}

bool open_changes_disk(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

using OpenAt = int(int, const char*, int, ...);

int do_openat(int dirfd, const char* path, int flags, mode_t mode) {
  static OpenAt* const real_openat = real<OpenAt>("openat");
  FsCallInfo info{FsCall::open, dirfd, path};
  info.flags = flags;
  info.changes_disk = open_changes_disk(flags);
  return watched(info, -1, [&] { return real_openat(dirfd, path, flags, mode); });
}

}  // namespace

std::string path_of(int dirfd, const char* path) {
  using ReadLink = ssize_t(const char*, char*, size_t);
  static ReadLink* const real_readlink = real<ReadLink>("readlink");
  if (path != nullptr && path[0] == '/') return path;
  std::string folder;
  if (dirfd == AT_FDCWD) {
    char here[PATH_MAX];
    if (::getcwd(here, sizeof here) != nullptr) folder = here;
  } else {
    const std::string by_proc = "/proc/self/fd/" + std::to_string(dirfd);
    char target[PATH_MAX];
    const ssize_t n = real_readlink(by_proc.c_str(), target, sizeof target);
    if (n > 0) folder.assign(target, static_cast<std::size_t>(n));
  }
  if (path == nullptr || path[0] == '\0') return folder;
  return folder == "/" ? "/" + std::string(path) : folder + "/" + path;
}

void install_fs_hook(FsHook* hook) { t_hook = hook; }

FsHookBypass::FsHookBypass() : was_bypassed_(t_bypassed) { t_bypassed = true; }
FsHookBypass::~FsHookBypass() { t_bypassed = was_bypassed_; }

}  // namespace vandrel::testing

using vandrel::testing::FsCall;
using vandrel::testing::FsCallInfo;
using vandrel::testing::watched;

namespace {

mode_t mode_argument(int flags, va_list& arguments) {
  return vandrel::testing::takes_mode(flags) ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

FsCallInfo on_fd(FsCall call, int fd, bool changes_disk) {
  FsCallInfo info{call};
  info.fd = fd;
  info.changes_disk = changes_disk;
  return info;
}

FsCallInfo on_path(FsCall call, int dirfd, const char* path, bool changes_disk, int flags = 0) {
  FsCallInfo info{call, dirfd, path};
  info.changes_disk = changes_disk;
  info.flags = flags;
  return info;
}

FsCallInfo on_two_paths(FsCall call, int dirfd, const char* path, int dirfd2, const char* path2, int flags = 0) {
  FsCallInfo info{call, dirfd, path, dirfd2, path2};
  info.changes_disk = true;
  info.flags = flags;
  return info;
}

}  // namespace

extern "C" {

// NOLINTBEGIN: the C library's own names and signatures.

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return vandrel::testing::do_openat(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return vandrel::testing::do_openat(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return vandrel::testing::do_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return vandrel::testing::do_openat(dirfd, path, flags, mode);
}

int __open_2(const char* path, int flags) { return vandrel::testing::do_openat(AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return vandrel::testing::do_openat(AT_FDCWD, path, flags, 0); }
int __openat_2(int dirfd, const char* path, int flags) {
  return vandrel::testing::do_openat(dirfd, path, flags, 0);
}
int __openat64_2(int dirfd, const char* path, int flags) {
  return vandrel::testing::do_openat(dirfd, path, flags, 0);
}

ssize_t read(int fd, void* buffer, size_t size) {
  REAL("read", ssize_t(int, void*, size_t));
  return watched(on_fd(FsCall::read, fd, false), ssize_t{-1}, [&] { return real_fn(fd, buffer, size); });
}

ssize_t __read_chk(int fd, void* buffer, size_t size, size_t /*buffer_size*/) { return read(fd, buffer, size); }

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
  REAL("pread", ssize_t(int, void*, size_t, off_t));
  return watched(on_fd(FsCall::read, fd, false), ssize_t{-1}, [&] { return real_fn(fd, buffer, size, offset); });
}

ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) { return pread(fd, buffer, size, offset); }
ssize_t __pread_chk(int fd, void* buffer, size_t size, off_t offset, size_t /*buffer_size*/) {
  return pread(fd, buffer, size, offset);
}
ssize_t __pread64_chk(int fd, void* buffer, size_t size, off64_t offset, size_t /*buffer_size*/) {
  return pread(fd, buffer, size, offset);
}

ssize_t write(int fd, const void* buffer, size_t size) {
  REAL("write", ssize_t(int, const void*, size_t));
  return watched(on_fd(FsCall::write, fd, true), ssize_t{-1}, [&] { return real_fn(fd, buffer, size); });
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
  REAL("pwrite", ssize_t(int, const void*, size_t, off_t));
  FsCallInfo info = on_fd(FsCall::write, fd, true);
  info.flags = vandrel::testing::kPositionalWrite;
  return watched(info, ssize_t{-1}, [&] { return real_fn(fd, buffer, size, offset); });
}

ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t offset) { return pwrite(fd, buffer, size, offset); }

int fsync(int fd) {
  REAL("fsync", int(int));
  return watched(on_fd(FsCall::sync, fd, true), -1, [&] { return real_fn(fd); });
}

int fdatasync(int fd) {
  REAL("fdatasync", int(int));
  return watched(on_fd(FsCall::sync, fd, true), -1, [&] { return real_fn(fd); });
}

int syncfs(int fd) {
  REAL("syncfs", int(int));
  return watched(on_fd(FsCall::sync, fd, true), -1, [&] { return real_fn(fd); });
}

int sync_file_range(int fd, off64_t offset, off64_t size, unsigned int flags) {
  REAL("sync_file_range", int(int, off64_t, off64_t, unsigned int));
  return watched(on_fd(FsCall::sync, fd, true), -1, [&] { return real_fn(fd, offset, size, flags); });
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  REAL("renameat2", int(int, const char*, int, const char*, unsigned int));
  return watched(on_two_paths(FsCall::rename, from_dir, from, to_dir, to, static_cast<int>(flags)), -1,
                 [&] { return real_fn(from_dir, from, to_dir, to, flags); });
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  REAL("renameat", int(int, const char*, int, const char*));
  return watched(on_two_paths(FsCall::rename, from_dir, from, to_dir, to), -1,
                 [&] { return real_fn(from_dir, from, to_dir, to); });
}

int rename(const char* from, const char* to) {
  REAL("rename", int(const char*, const char*));
  return watched(on_two_paths(FsCall::rename, AT_FDCWD, from, AT_FDCWD, to), -1, [&] { return real_fn(from, to); });
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  REAL("linkat", int(int, const char*, int, const char*, int));
  return watched(on_two_paths(FsCall::link, from_dir, from, to_dir, to, flags), -1,
                 [&] { return real_fn(from_dir, from, to_dir, to, flags); });
}

int link(const char* from, const char* to) {
  REAL("link", int(const char*, const char*));
  return watched(on_two_paths(FsCall::link, AT_FDCWD, from, AT_FDCWD, to), -1, [&] { return real_fn(from, to); });
}

int unlinkat(int dirfd, const char* path, int flags) {
  REAL("unlinkat", int(int, const char*, int));
  const FsCall call = (flags & AT_REMOVEDIR) != 0 ? FsCall::rmdir : FsCall::unlink;
  return watched(on_path(call, dirfd, path, true, flags), -1, [&] { return real_fn(dirfd, path, flags); });
}

int unlink(const char* path) {
  REAL("unlink", int(const char*));
  return watched(on_path(FsCall::unlink, AT_FDCWD, path, true), -1, [&] { return real_fn(path); });
}

int rmdir(const char* path) {
  REAL("rmdir", int(const char*));
  return watched(on_path(FsCall::rmdir, AT_FDCWD, path, true), -1, [&] { return real_fn(path); });
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  REAL("mkdirat", int(int, const char*, mode_t));
  return watched(on_path(FsCall::mkdir, dirfd, path, true), -1, [&] { return real_fn(dirfd, path, mode); });
}

int mkdir(const char* path, mode_t mode) {
  REAL("mkdir", int(const char*, mode_t));
  return watched(on_path(FsCall::mkdir, AT_FDCWD, path, true), -1, [&] { return real_fn(path, mode); });
}

int fchmod(int fd, mode_t mode) {
  REAL("fchmod", int(int, mode_t));
  return watched(on_fd(FsCall::chmod, fd, true), -1, [&] { return real_fn(fd, mode); });
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  REAL("fchmodat", int(int, const char*, mode_t, int));
  return watched(on_path(FsCall::chmod, dirfd, path, true, flags), -1,
                 [&] { return real_fn(dirfd, path, mode, flags); });
}

int chmod(const char* path, mode_t mode) {
  REAL("chmod", int(const char*, mode_t));
  return watched(on_path(FsCall::chmod, AT_FDCWD, path, true), -1, [&] { return real_fn(path, mode); });
}

int fchown(int fd, uid_t owner, gid_t group) {
  REAL("fchown", int(int, uid_t, gid_t));
  return watched(on_fd(FsCall::chown, fd, true), -1, [&] { return real_fn(fd, owner, group); });
}

int fchownat(int dirfd, const char* path, uid_t owner, gid_t group, int flags) {
  REAL("fchownat", int(int, const char*, uid_t, gid_t, int));
  return watched(on_path(FsCall::chown, dirfd, path, true, flags), -1,
                 [&] { return real_fn(dirfd, path, owner, group, flags); });
}

int chown(const char* path, uid_t owner, gid_t group) {
  REAL("chown", int(const char*, uid_t, gid_t));
  return watched(on_path(FsCall::chown, AT_FDCWD, path, true), -1, [&] { return real_fn(path, owner, group); });
}

int lchown(const char* path, uid_t owner, gid_t group) {
  REAL("lchown", int(const char*, uid_t, gid_t));
  return watched(on_path(FsCall::chown, AT_FDCWD, path, true), -1, [&] { return real_fn(path, owner, group); });
}

int ftruncate(int fd, off_t size) {
  REAL("ftruncate", int(int, off_t));
  return watched(on_fd(FsCall::truncate, fd, true), -1, [&] { return real_fn(fd, size); });
}

int ftruncate64(int fd, off64_t size) { return ftruncate(fd, size); }

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  REAL("fstatat", int(int, const char*, struct stat*, int));
  return watched(on_path(FsCall::examine, dirfd, path, false, flags), -1,
                 [&] { return real_fn(dirfd, path, st, flags); });
}

// On this platform struct stat64 and struct stat are one layout.
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  return fstatat(dirfd, path, reinterpret_cast<struct stat*>(st), flags);
}

int fstat(int fd, struct stat* st) {
  REAL("fstat", int(int, struct stat*));
  return watched(on_fd(FsCall::examine, fd, false), -1, [&] { return real_fn(fd, st); });
}

int fstat64(int fd, struct stat64* st) { return fstat(fd, reinterpret_cast<struct stat*>(st)); }

int stat(const char* path, struct stat* st) {
  REAL("stat", int(const char*, struct stat*));
  return watched(on_path(FsCall::examine, AT_FDCWD, path, false), -1, [&] { return real_fn(path, st); });
}

int stat64(const char* path, struct stat64* st) { return stat(path, reinterpret_cast<struct stat*>(st)); }

int lstat(const char* path, struct stat* st) {
  REAL("lstat", int(const char*, struct stat*));
  return watched(on_path(FsCall::examine, AT_FDCWD, path, false, AT_SYMLINK_NOFOLLOW), -1,
                 [&] { return real_fn(path, st); });
}

int lstat64(const char* path, struct stat64* st) { return lstat(path, reinterpret_cast<struct stat*>(st)); }

ssize_t readlinkat(int dirfd, const char* path, char* buffer, size_t size) {
  REAL("readlinkat", ssize_t(int, const char*, char*, size_t));
  return watched(on_path(FsCall::examine, dirfd, path, false), ssize_t{-1},
                 [&] { return real_fn(dirfd, path, buffer, size); });
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
  REAL("readlink", ssize_t(const char*, char*, size_t));
  return watched(on_path(FsCall::examine, AT_FDCWD, path, false), ssize_t{-1},
                 [&] { return real_fn(path, buffer, size); });
}

ssize_t __readlink_chk(const char* path, char* buffer, size_t size, size_t /*buffer_size*/) {
  return readlink(path, buffer, size);
}

ssize_t __readlinkat_chk(int dirfd, const char* path, char* buffer, size_t size, size_t /*buffer_size*/) {
  return readlinkat(dirfd, path, buffer, size);
}

int faccessat(int dirfd, const char* path, int mode, int flags) {
  REAL("faccessat", int(int, const char*, int, int));
  return watched(on_path(FsCall::examine, dirfd, path, false, flags), -1,
                 [&] { return real_fn(dirfd, path, mode, flags); });
}

int access(const char* path, int mode) {
  REAL("access", int(const char*, int));
  return watched(on_path(FsCall::examine, AT_FDCWD, path, false), -1, [&] { return real_fn(path, mode); });
}

DIR* fdopendir(int fd) {
  REAL("fdopendir", DIR*(int));
  return watched(on_fd(FsCall::list, fd, false), static_cast<DIR*>(nullptr), [&] { return real_fn(fd); });
}

DIR* opendir(const char* path) {
  REAL("opendir", DIR*(const char*));
  return watched(on_path(FsCall::list, AT_FDCWD, path, false), static_cast<DIR*>(nullptr),
                 [&] { return real_fn(path); });
}

struct dirent* readdir(DIR* folder) {
  REAL("readdir", struct dirent*(DIR*));
  return watched(on_fd(FsCall::list, ::dirfd(folder), false), static_cast<struct dirent*>(nullptr),
                 [&] { return real_fn(folder); });
}

struct dirent64* readdir64(DIR* folder) {
  REAL("readdir64", struct dirent64*(DIR*));
  return watched(on_fd(FsCall::list, ::dirfd(folder), false), static_cast<struct dirent64*>(nullptr),
                 [&] { return real_fn(folder); });
}

// NOLINTEND

}  // extern "C"
