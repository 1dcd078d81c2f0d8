// Texts for failures reported by the TLS library.
//
// OpenSSL keeps its failure reasons in a per-thread queue; these helpers turn that queue into a
// readable text and leave it empty, so that an old reason never shows up in a later failure.
#pragma once

#include <string>

namespace vandrel::link {

// The reasons in the current thread's queue, oldest first, joined by "; " (each with its detail
// text in parentheses where the library gave one); empty when the queue is empty. Clears the queue.
std::string take_tls_errors();

}  // namespace vandrel::link
