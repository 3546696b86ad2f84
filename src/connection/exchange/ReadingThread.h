// Whether the calling thread is one of a connection's own: the one that writes its requests, or
// one that reads its replies.
#pragma once

namespace Nyx {

class IConnectionManager;

/// True on the connection's sender, receiver and parser threads, where its requests are written,
/// its replies and interrupts read and its message events raised. A call made there cannot wait
/// for a reply of that connection (the thread that would write the request or read the reply is
/// the one waiting), so an operation started there refuses before it sends anything, with the
/// reason `kReadingThreadRefusal`. False for a null connection and for connections that run no
/// threads of the kit's.
bool OnReadingThread(const IConnectionManager* connection);

/// The reason such a refusal logs.
inline constexpr const char* kReadingThreadRefusal =
    "called from one of the connection's own threads (sender, receiver or parser)";

/// For an operation's start: true, after one error line naming the operation and the reason,
/// when called on one of the connection's own threads.
bool RefusedOnReadingThread(const IConnectionManager* connection, const char* operation);

}  // namespace Nyx
