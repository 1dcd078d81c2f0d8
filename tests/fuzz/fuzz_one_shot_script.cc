// The one-shot script's "PYTHON_PATH = " line and the words of its value: the fuzz input is the
// script, and on its own the value.
//
// Invariants: the value is what follows the 14th character of the first line that holds the key,
// read only when every line up to it is UTF-8; a line before it that is not UTF-8 fails the read
// with the script's name; the words of a value, each quoted back and joined with blanks, split into
// the same words; blanks and tabs around a value and a further word after it change nothing but
// that word; a value with a quote left open fails, whatever follows.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/one_shot_script.h"
#include "base/utf8.h"
#include "fuzz_support.h"
#include "local/text_file.h"

namespace {

using vandrel::fuzz::require;

// The first line that holds the key, cut as text_file.h's header says; nullopt when a line that
// is not UTF-8 comes first, "" with found = false when no line holds the key.
struct KeyLine {
  bool readable = true;
  std::optional<std::string_view> line;
};

KeyLine key_line(std::string_view script) {
  while (!script.empty()) {
    const std::size_t end = script.find_first_of("\r\n");
    const std::string_view line = script.substr(0, end);
    if (!vandrel::base::is_valid_utf8(line)) return {false, std::nullopt};
    if (line.find("PYTHON_PATH = ") != std::string_view::npos) return {true, line};
    if (end == std::string_view::npos) break;
    const bool crlf = script[end] == '\r' && end + 1 < script.size() && script[end + 1] == '\n';
    script.remove_prefix(end + (crlf ? 2 : 1));
  }
  return {};
}

std::optional<std::vector<std::string>> words_of(std::string_view value) {
  try {
    return vandrel::agent::split_words(value);
  } catch (const std::runtime_error& failure) {
    require(std::string_view(failure.what()) == "no closing quotation in the PYTHON_PATH value", "the failure says why");
    return std::nullopt;
  }
}

// Each character in quotes of its own (a single quote in double quotes), so that nothing in a word
// is special any more.
std::string quoted_back(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line.push_back(' ');
    if (word.empty()) line.append("''");
    for (const char c : word) {
      if (c == '\'') {
        line.append("\"'\"");
      } else {
        line.push_back('\'');
        line.push_back(c);
        line.push_back('\'');
      }
    }
  }
  return line;
}

void check_words(std::string_view value) {
  const std::optional<std::vector<std::string>> words = words_of(value);
  const std::string value_text(value);
  require(words_of(" \t" + value_text + "\t ") == words, "blanks and tabs around a value change nothing");
  std::optional<std::vector<std::string>> with_more = words_of(value_text + " more");
  if (!words) {
    require(!with_more, "a quote left open stays open whatever follows");
    return;
  }
  std::vector<std::string> expected = *words;
  expected.emplace_back("more");
  require(with_more == expected, "a further word adds that word");
  std::size_t characters = 0;
  for (const std::string& word : *words) characters += word.size();
  require(characters <= value.size(), "words take no more than the value's bytes");
  require(words_of(quoted_back(*words)) == words, "words quoted back split into the same words");
}

}  // namespace

// libFuzzer names the entry point.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view script = vandrel::fuzz::as_text(data, size);
  const KeyLine expected = key_line(script);
  std::optional<std::string> value;
  try {
    value = vandrel::agent::interpreter_value(script, "angent_temp.py");
    require(expected.readable, "a script is read only as far as it is UTF-8");
  } catch (const vandrel::local::InvalidText& failure) {
    require(!expected.readable, "only a line that is not UTF-8 fails the read");
    require(std::string_view(failure.what()) == "angent_temp.py is not valid UTF-8", "the failure names the script");
  }
  require(value.has_value() == expected.line.has_value(), "a value exactly when a line holds the key");
  if (value) {
    const std::string_view line = *expected.line;
    require(line.ends_with(*value), "the value is the end of the key line");
    const std::size_t line_characters = vandrel::base::utf8_length(line);
    require(line_characters - vandrel::base::utf8_length(*value) == std::min<std::size_t>(14, line_characters),
            "the value starts at the 15th character");
    check_words(*value);
  }
  check_words(script);
  return 0;
}
