#include "pkg/ringbuffer/ringbuffer.h"

// The rings are templates; this unit gives the folder's library an object and
// checks that the header stands on its own.
namespace ringbuffer {
template class RingBuffer<std::string>;
template class RingBuffer2<std::string>;
}  // namespace ringbuffer
