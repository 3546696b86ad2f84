// Emptying a byte buffer that may never have held anything.
#pragma once

namespace Nyx {

/// Empties a buffer. Boost's deque (1.74) offsets a null pointer when `clear` is called on one
/// that never held an element, which is undefined behaviour; an empty buffer needs nothing done.
template <class Buffer>
void ClearBuffer(Buffer& buffer) {
    if (!buffer.empty()) buffer.clear();
}

}  // namespace Nyx
