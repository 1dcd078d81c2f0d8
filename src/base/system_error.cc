/*
 * Error numbers become text through the standard generic category, and errno_text puts the failed
 * step and path before it.
 */
#include "base/system_error.h"

#include <system_error>

namespace vandrel::base {

std::string system_error_text(int error) { return std::generic_category().message(error); }

std::string errno_text(std::string_view what, const std::filesystem::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " + system_error_text(error);
}

}  // namespace vandrel::base
