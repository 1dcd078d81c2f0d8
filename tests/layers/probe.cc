// Compiled only by the layer tests: includes the header named by PROBE_HEADER from a library of the
// layer named by the target. Whether it compiles shows whether that layer may use the header.
#include PROBE_HEADER
