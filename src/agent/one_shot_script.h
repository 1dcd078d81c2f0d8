// Reading the one-shot script a patch may deliver: which program is to run it.
//
// The program is named by the script's first line that holds "PYTHON_PATH = ": its characters from
// the 15th on (counted from the line's start, wherever the key stands), as a command line of words.
// Stateless; safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::agent {

// The value of the first "PYTHON_PATH = " line of `script`, or nullopt when no line holds the key.
// Only the lines up to that one are read; one of them that is not UTF-8 throws
// local::InvalidText naming `source`.
std::optional<std::string> interpreter_value(std::string_view script, const std::string& source);

// The words of a command line: runs of blanks and tabs separate words, and a single- or
// double-quoted stretch belongs to one word and loses its quotes. Nothing else is special (no
// variables, wildcards, escapes or separators), so the value can only name a program and its
// arguments. A quote left open throws std::runtime_error.
std::vector<std::string> split_words(std::string_view value);

}  // namespace vandrel::agent
