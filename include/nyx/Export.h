// What the kit's shared library shows its users. The library builds with hidden symbols: a
// class, function or variable that a user's program may name carries NYX_API where it is
// declared (`class NYX_API Image`, `NYX_API bool IsGoodReply(...)`), and nothing else leaves it.
#pragma once

// The kit's headers are C++17 (std::optional, inline variables, nested namespaces): said here
// once, before the first line that a lower level would misread.
#if __cplusplus < 201703L
#error "The Nyx SDK's headers need C++17 or later: compile with -std=c++17 (or a later -std)"
#endif

#define NYX_API __attribute__((visibility("default")))

// A class nested in an exported one would be exported with it; the private implementation
// behind a public class (`struct NYX_LOCAL Impl;`) stays inside the library.
#define NYX_LOCAL __attribute__((visibility("hidden")))
