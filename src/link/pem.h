// Certificates in PEM text, as the trust file and the tools' certificate files hold them.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <functional>
#include <string_view>

namespace vandrel::link {

// Calls `each` with every certificate of `pem`, in order, and returns how many there were; blocks
// of other kinds (a key, say) are passed over. A broken block throws std::runtime_error with the
// library's reason. Leaves the library's error queue empty.
std::size_t for_each_pem_certificate(std::string_view pem, const std::function<void(X509&)>& each);

}  // namespace vandrel::link
