// Waiting for one key press on the console. The console application ends with "press a key";
// on Linux that means taking the terminal out of line mode for the wait, since a line-buffered
// terminal would hand nothing over before Enter.
#pragma once

namespace Nyx {

enum class KeyWaitResult {
    Key,         ///< a key (or, off a terminal, one byte) arrived and was consumed
    EndOfInput,  ///< the input ended (end of file, hang-up): there will be no key
    Error        ///< the descriptor cannot be waited on
};

/// Blocks until a key is pressed on `fd` without spending processor time while it waits.
///
/// On a terminal the wait runs with line mode, echo and signal keys off, so that any single key
/// ends it (Ctrl-C included: the program then ends normally instead of leaving the terminal in
/// this mode), and the terminal's settings are put back before returning. SIGTERM, SIGHUP or
/// SIGQUIT arriving during the wait (unless the program handles them itself) put the settings
/// back too, then end the process as the signal would. Off a terminal (a pipe
/// or a file) one byte is read. End of input counts as a key for the caller's purpose: it
/// returns `EndOfInput` instead of waiting for ever.
KeyWaitResult WaitForKey(int fd = 0);

}  // namespace Nyx
