// Whether the calling thread is the one that reads a connection's replies.
#pragma once

namespace Nyx {

class IConnectionManager;

/// True on the connection's reading (parser) thread, where handlers of replies and interrupts
/// run. An operation started there would wait for replies that thread has yet to read: it is
/// refused before anything is sent.
bool OnReadingThread(const IConnectionManager* connection);

/// For an operation's start: true, after one error line naming the operation, when called on
/// the connection's reading thread.
bool RefusedOnReadingThread(const IConnectionManager* connection, const char* operation);

}  // namespace Nyx
