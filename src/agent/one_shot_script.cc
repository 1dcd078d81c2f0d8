// The one-shot script a patch may deliver: run once by the program its "PYTHON_PATH = " line
// names, then removed.

#include "agent/one_shot_script.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include "agent/vandrel_agent.h"
#include "base/utf8.h"
#include "base/whole_file.h"
#include "local/file_io.h"
#include "local/folder_walk.h"
#include "local/program_runner.h"
#include "local/text_file.h"

namespace vandrel::agent {

namespace {

constexpr std::string_view kInterpreterKey = "PYTHON_PATH = ";
constexpr std::size_t kInterpreterValueStart = 14;

}  // namespace

std::optional<std::string> interpreter_value(std::string_view script, const std::string& source) {
  local::LineReader lines(script, source);
  while (const auto line = lines.next()) {
    if (line->text.find(kInterpreterKey) != std::string_view::npos) {
      return std::string(base::utf8_slice(line->text, kInterpreterValueStart, std::string_view::npos));
    }
  }
  return std::nullopt;
}

// Written by hand because that is all it must do.
std::vector<std::string> split_words(std::string_view value) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (const char c : value) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word.push_back(c);
      }
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (quote != 0) throw std::runtime_error("no closing quotation in the PYTHON_PATH value");
  if (in_word) words.push_back(std::move(word));
  return words;
}

void VandrelAgent::run_agent_temp_file(bool delivered, const std::function<void()>& before_run,
                                       const std::function<void()>& after_run) {
  const std::string script = env_.installation.one_shot_script().string();
  struct stat st {};
  if (::lstat(script.c_str(), &st) != 0) return;
  if (!delivered) {
    // Not the patch's own: it runs as root only when nobody but root could have put it there or
    // changed it (an operator's own script); anything else is left alone.
    std::string refusal;
    if (!S_ISREG(st.st_mode)) {
      refusal = std::string("it is ") + local::kind_of(st.st_mode);
    } else if (st.st_uid != ::geteuid()) {
      refusal = "it belongs to user id " + std::to_string(st.st_uid) + ", not to the agent's own account";
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      refusal = "accounts other than its owner may write it";
    }
    if (!refusal.empty()) {
      report_error("execute agent temp file error: " + script + " is not run and is left in place: " + refusal +
                   ", and the patch did not deliver it");
      return;
    }
  }

  std::optional<std::string> interpreter;
  const std::string content = base::read_whole_file(script);
  try {
    interpreter = interpreter_value(content, script);
  } catch (const local::InvalidText& failure) {
    // A script that is not UTF-8 text is not run. It is removed all the same, so that it neither
    // keeps the server stopped now nor runs at some later, unrelated patch.
    report_error(std::string("execute agent temp file error: ") + failure.what());
  }

  if (interpreter) {
    try {
      std::vector<std::string> argv = split_words(*interpreter);
      if (argv.empty()) throw std::runtime_error("no program named in the PYTHON_PATH value");
      argv.push_back(script);
      if (before_run) before_run();
      // The script may run as long as it needs (a data migration, say); its exit status is not
      // the agent's concern. The service manager hears from the agent before and after it.
      keep_alive();
      env_.programs->run(
          local::ProgramRun{std::move(argv), local::ChildOutput::share, std::nullopt, local::ProgramLookup::search_path},
          [this] { keep_alive(); });
      keep_alive();
    } catch (const local::HostFault&) {
      throw;
    } catch (const std::exception& failure) {
      report_error(std::string("execute agent temp file error: ") + failure.what());
    }
  }
  if (after_run) after_run();
  remove_agent_temp_file();
}

void VandrelAgent::remove_agent_temp_file() {
  const std::string script = env_.installation.one_shot_script().string();
  // A script that removed itself has done the removal's work: that is no reason to leave the
  // server stopped.
  if (::unlink(script.c_str()) != 0 && errno != ENOENT) {
    throw std::runtime_error("cannot remove " + script + ": " + std::strerror(errno));
  }
}

}  // namespace vandrel::agent
