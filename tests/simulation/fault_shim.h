// A shim over the C library's file-system calls, for a test binary that links it: the test sees
// every such call the code under test makes on its thread, and may fail it as a host would (no
// space, an I/O error, a read-only file system, a refused right, a busy mount) or act between
// two calls (an operator's hands, a clock step, the loss of the process).
//
// The shim defines the calls themselves (open, openat, read, write, rename, link, unlink,
// mkdir, fsync, syncfs, fchmod, fchown, stat and their kin), so that the executable's own code,
// the libraries it is linked from and the C++ library's file-system calls all reach it; each one
// goes to the C library's own after the hook has had its say. Only the thread that installed a
// hook is watched, and only while no hook call is under way: what the hook itself does (laying
// a file, reading a tree) goes straight through. Without a hook it changes nothing.
#pragma once

#include <sys/types.h>

#include <string>

namespace vandrel::testing {

enum class FsCall {
  open,        // open, openat (`creates` when O_CREAT or O_TMPFILE, `writes` for a mode that writes)
  read,        // read, pread
  write,       // write, pwrite
  sync,        // fsync, fdatasync, syncfs, sync_file_range
  rename,      // rename, renameat, renameat2
  link,        // link, linkat
  unlink,      // unlink, unlinkat (without AT_REMOVEDIR)
  mkdir,       // mkdir, mkdirat
  rmdir,       // rmdir, unlinkat with AT_REMOVEDIR
  chmod,       // fchmod, fchmodat, chmod
  chown,       // fchown, fchownat, chown, lchown
  truncate,    // ftruncate
  examine,     // stat, fstat, lstat, fstatat, readlink, readlinkat, access, faccessat
  list,        // opendir, fdopendir, readdir
};

// One call as the hook sees it. Paths are as the caller gave them, relative to `dirfd` (AT_FDCWD
// for the calls without one); `fd` is the descriptor a call on a descriptor works on.
struct FsCallInfo {
  FsCall call;
  int dirfd = -1;
  const char* path = nullptr;
  int dirfd2 = -1;              // the second path's folder (rename, link)
  const char* path2 = nullptr;  // the second path (the new name of a rename or link)
  int fd = -1;
  int flags = 0;  // open's flags, unlinkat's and renameat2's; kPositionalWrite for pwrite
  // Whether the call changes what is on disk (every call but read, examine and list, and an
  // open that only reads).
  bool changes_disk = false;
};

// A write at a given offset (pwrite), which may overwrite what the file holds in place.
inline constexpr int kPositionalWrite = 1;

// The path a call names, absolute, as the hook may want it for a message or a match: `dirfd`'s
// folder joined with `path` (the descriptor's own path for a call on a descriptor).
std::string path_of(int dirfd, const char* path);

class FsHook {
 public:
  virtual ~FsHook() = default;
  // Before the call: 0 lets it go on; an errno value fails it with that error, without effect.
  virtual int before(const FsCallInfo& call) = 0;
  // After a call that went on, with its result (-1 and errno when it failed).
  virtual void after(const FsCallInfo& call, long result) = 0;
};

// Installs `hook` for the calling thread (nullptr removes it). The hook must outlive its
// installation.
void install_fs_hook(FsHook* hook);

// While one lives, the calling thread's calls go straight through, as the hook's own do.
class FsHookBypass {
 public:
  FsHookBypass();
  ~FsHookBypass();
  FsHookBypass(const FsHookBypass&) = delete;
  FsHookBypass& operator=(const FsHookBypass&) = delete;

 private:
  bool was_bypassed_;
};

}  // namespace vandrel::testing
