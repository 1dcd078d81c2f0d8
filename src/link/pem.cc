/*
 * Walks a PEM text through a read-only memory BIO, handing each certificate to the callback before
 * reading the next, so a broken block is reported only after the callback has seen the
 * certificates ahead of it.
 */
#include "link/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <limits>
#include <stdexcept>

#include "link/openssl_handles.h"
#include "link/tls_error.h"

namespace vandrel::link {

std::size_t for_each_pem_certificate(std::string_view pem, const std::function<void(X509&)>& each) {
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::runtime_error("file too large");
  }
  // Errors left in the queue by earlier calls could otherwise be taken below for the reason the
  // loop ended.
  ERR_clear_error();
  const Bio source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!source) throw std::runtime_error("out of memory");
  std::size_t count = 0;
  for (;;) {
    const Certificate certificate(PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    each(*certificate);
    ++count;
  }
  // Running out of PEM blocks ends the loop with "no start line"; anything else is a broken one.
  const unsigned long last = ERR_peek_last_error();
  const bool ran_out = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  if (last != 0 && !ran_out) throw std::runtime_error(take_tls_errors());
  ERR_clear_error();
  return count;
}

}  // namespace vandrel::link
