#include "base/free_memory.h"

#include <malloc.h>

namespace vandrel::base {

void give_back_free_memory(std::size_t kept) {
  // The free bytes of the main arena's chunks (the agent is one thread but for hashing aside, whose
  // buffers are its own): what a trim could give back.
  if (::mallinfo2().fordblks > kept) ::malloc_trim(0);
}

}  // namespace vandrel::base
