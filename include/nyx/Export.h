// What the kit's shared library shows its users. The library builds with hidden symbols: a
// class, function or variable that a user's program may name carries NYX_API where it is
// declared (`class NYX_API Image`, `NYX_API bool IsGoodReply(...)`), and nothing else leaves it.
#pragma once

#define NYX_API __attribute__((visibility("default")))

// A class nested in an exported one would be exported with it; the private implementation
// behind a public class (`struct NYX_LOCAL Impl;`) stays inside the library.
#define NYX_LOCAL __attribute__((visibility("hidden")))
