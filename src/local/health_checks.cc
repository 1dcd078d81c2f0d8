#include "local/health_checks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include "base/system_error.h"
#include "base/unique_fd.h"

namespace vandrel::local {
namespace {

bool run_parts_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Who may change what the agent runs as its own account: the account itself and root, no other.
std::string open_to_others(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "it belongs to another account (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "other accounts may write it";
  return {};
}

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

HealthChecks find_health_checks(const std::filesystem::path& folder) {
  HealthChecks found;
  base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return found;
    found.folder_present = true;
    found.problem = errno == ENOTDIR ? folder.string() + " is not a folder"
                                     : base::errno_text("cannot read the health checks folder", folder.string());
    return found;
  }
  found.folder_present = true;
  struct stat here {};
  if (::fstat(fd.get(), &here) != 0) {
    found.problem = base::errno_text("cannot examine the health checks folder", folder.string());
    return found;
  }
  if (const std::string open = open_to_others(here); !open.empty()) {
    found.problem = "the health checks folder " + folder.string() + " is not the agent's alone: " + open;
    return found;
  }
  const int dir_fd = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  std::unique_ptr<DIR, DirCloser> dir(dir_fd < 0 ? nullptr : ::fdopendir(dir_fd));
  if (!dir) {
    if (dir_fd >= 0) ::close(dir_fd);
    found.problem = base::errno_text("cannot read the health checks folder", folder.string());
    return found;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        found.problem = base::errno_text("cannot read the health checks folder", folder.string());
        found.checks.clear();
        return found;
      }
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!run_parts_name(name)) {
      found.passed_over.push_back({name, "its name holds more than letters, digits, '-' and '_'"});
      continue;
    }
    struct stat st {};
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the folder was read
      found.passed_over.push_back({name, base::errno_text("cannot examine it", name)});
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      found.passed_over.push_back({name, kind_of(st.st_mode)});
      continue;
    }
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
      found.passed_over.push_back({name, "not executable"});
      continue;
    }
    const std::string open = open_to_others(st);
    found.checks.push_back({name, open.empty() ? std::string() : "not run: " + open});
  }
  std::sort(found.checks.begin(), found.checks.end(),
            [](const HealthCheck& a, const HealthCheck& b) { return a.name < b.name; });
  std::sort(found.passed_over.begin(), found.passed_over.end(),
            [](const PassedOver& a, const PassedOver& b) { return a.name < b.name; });
  return found;
}

HealthCheckResult run_health_check(ProgramRunner& runner, const std::filesystem::path& folder,
                                   const HealthCheck& check, const std::filesystem::path& server_dir,
                                   std::string_view patch_time, const Heartbeat& heartbeat,
                                   std::chrono::milliseconds limit) {
  HealthCheckResult result;
  result.name = check.name;
  if (!check.refusal.empty()) {
    result.result = check.refusal;
    return result;
  }
  ProgramRun run;
  run.argv = {(folder / check.name).string()};
  run.output = ChildOutput::capture;
  run.limit = limit;
  run.setup.working_folder = server_dir.string();
  run.setup.environment = {"VANDREL_PATCH_TIME=" + std::string(patch_time)};
  run.setup.input_from_null = true;
  run.setup.own_process_group = true;
  run.setup.output_limit = kHealthCheckOutputLimit;
  try {
    ChildResult ended = runner.run(run, heartbeat);
    result.passed = ended.exit.succeeded();
    result.result = ended.exit.describe();
    result.output = std::move(ended.output);
    result.output_cut = ended.output_cut;
  } catch (const ProgramOverran&) {
    result.result = "killed after " + (limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                                                 : std::to_string(limit.count()) + " ms");
  } catch (const std::runtime_error& failure) {
    result.result = std::string("not started: ") + failure.what();
  }
  const std::size_t end = result.output.find('\n');
  result.first_line = result.output.substr(0, std::min(end, kFirstLineLimit));
  return result;
}

}  // namespace vandrel::local
