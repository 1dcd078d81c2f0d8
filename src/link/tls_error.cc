/*
 * Pops OpenSSL's queued errors one at a time and joins their texts into one string.
 */
#include "link/tls_error.h"

#include <openssl/err.h>

#include <array>

namespace vandrel::link {

std::string take_tls_errors() {
  std::string text;
  const char* data = nullptr;
  int flags = 0;
  while (const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    std::string reason;
    if (const char* known = ERR_reason_error_string(code)) {
      reason = known;
    } else {
      // A code with no registered reason still gets a text, cut to fit the buffer.
      std::array<char, 256> buffer{};
      ERR_error_string_n(code, buffer.data(), buffer.size());
      reason = buffer.data();
    }
    // The data may be read as text only when this flag is set.
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
      reason += " (" + std::string(data) + ")";
    }
    if (!text.empty()) text += "; ";
    text += reason;
  }
  return text;
}

}  // namespace vandrel::link
