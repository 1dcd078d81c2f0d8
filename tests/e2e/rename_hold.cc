// A shim the kill test preloads into the agent's process (LD_PRELOAD), so that it can catch the
// agent between two renames of a swap or of a rollback, where no program of the server runs.
//
// renameat() holds before a rename that /opt/tarvex/server/hold-rename names, as
// "<end of the old name> <new name>" (".staged b.txt": a staged file about to replace b.txt): it
// makes "held" beside the hold and waits while the hold stands, then renames as asked. Every other
// rename passes straight through. Built without sanitizers and linked to nothing of the agent's.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr char kHold[] = "/opt/tarvex/server/hold-rename";
constexpr char kHeld[] = "/opt/tarvex/server/held";

bool ends_with(const char* text, const char* end) {
  const std::size_t text_size = std::strlen(text);
  const std::size_t end_size = std::strlen(end);
  return text_size >= end_size && std::strcmp(text + text_size - end_size, end) == 0;
}

// Whether the hold names this rename: its old name ends as the hold's first word says, and its
// new name is the hold's second word.
bool named(const char* old_name, const char* new_name) {
  const int hold = ::open(kHold, O_RDONLY | O_CLOEXEC);
  if (hold < 0) return false;
  char text[256] = {};
  const ssize_t got = ::read(hold, text, sizeof text - 1);
  ::close(hold);
  if (got <= 0) return false;
  text[got] = '\0';
  if (char* end = std::strchr(text, '\n')) *end = '\0';
  char* space = std::strchr(text, ' ');
  if (space == nullptr) return false;
  *space = '\0';
  return ends_with(old_name, text) && std::strcmp(new_name, space + 1) == 0;
}

void hold_while_named(const char* old_name, const char* new_name) {
  if (!named(old_name, new_name)) return;
  const int held = ::open(kHeld, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (held >= 0) ::close(held);
  const timespec pause{0, 50'000'000};
  while (::access(kHold, F_OK) == 0) ::nanosleep(&pause, nullptr);
}

}  // namespace

extern "C" int renameat(int old_folder, const char* old_name, int new_folder, const char* new_name) {
  using Renameat = int (*)(int, const char*, int, const char*);
  static const auto real = reinterpret_cast<Renameat>(::dlsym(RTLD_NEXT, "renameat"));
  hold_while_named(old_name, new_name);
  return real(old_folder, old_name, new_folder, new_name);
}
