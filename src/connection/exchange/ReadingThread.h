// Whether the calling thread is one that reads a connection's replies.
#pragma once

namespace Nyx {

class IConnectionManager;

/// True on the connection's receiver and parser threads, where its replies and interrupts are
/// read and its message events raised. A call made there cannot wait for a reply of that
/// connection (the thread that would read it is the one waiting), so an operation started there
/// refuses before it sends anything, with the reason `kReadingThreadRefusal`. False for a null
/// connection and for connections that run no threads of the kit's.
bool OnReadingThread(const IConnectionManager* connection);

/// The reason such a refusal logs.
inline constexpr const char* kReadingThreadRefusal = "called from the connection's reading thread";

/// For an operation's start: true, after one error line naming the operation and the reason,
/// when called on the connection's reading thread.
bool RefusedOnReadingThread(const IConnectionManager* connection, const char* operation);

}  // namespace Nyx
