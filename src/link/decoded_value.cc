/*
 * Picks one emptiness test per kind by visiting the variant in place, so the value is neither
 * copied nor converted.
 */
#include "link/decoded_value.h"

#include <type_traits>

namespace vandrel::link {

bool counts_as_empty(const Value& value) {
  return std::visit(
      [](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Nil>) {
          return true;
        } else if constexpr (std::is_same_v<T, bool>) {
          return !v;
        } else if constexpr (std::is_same_v<T, Integer>) {
          return v.magnitude == 0;
        } else if constexpr (std::is_same_v<T, double>) {
          return v == 0.0;  // also -0.0; NaN is not zero and so not empty
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v.empty();
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return v.data.empty();
        } else if constexpr (std::is_same_v<T, List>) {
          return v.empty();
        } else if constexpr (std::is_same_v<T, Map>) {
          return v.entries.empty();
        } else {
          // Timestamp, Extension, DateTime and Uuid end up here. A kind added to Value::Kind later
          // would too: it compiles without complaint and counts as not empty until it gets a
          // branch of its own.
          return false;
        }
      },
      value.kind);
}

}  // namespace vandrel::link
