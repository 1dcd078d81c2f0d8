// Certificates in PEM text, as the trust file and the tools' certificate files hold them.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <functional>
#include <string_view>

namespace vandrel::link {

// Calls `each` with every certificate of `pem`, in order, and returns how many there were; blocks
// of other kinds (a key, say) are passed over. A broken block throws std::runtime_error with the
// library's reason. Returning, it leaves the library's error queue empty; what `each` throws goes
// on as it is, and its caller clears the queue.
std::size_t for_each_pem_certificate(std::string_view pem, const std::function<void(X509&)>& each);

}  // namespace vandrel::link
