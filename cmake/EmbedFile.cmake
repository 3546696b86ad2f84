# cmake -DINPUT=... -DOUT=... -DSYMBOL=... -P EmbedFile.cmake
# Writes a file out as a C++ byte array, byte for byte (no line-end translation), so that the kit
# carries the file inside the library.
foreach(v INPUT OUT SYMBOL)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "EmbedFile: ${v} not set")
  endif()
endforeach()

file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")

# An empty array is ill-formed; the size says how many of the bytes count.
if(size EQUAL 0)
  set(bytes "0x00,")
endif()

file(WRITE ${OUT}.tmp
"// Generated from ${INPUT} at build time; do not edit.
#include <cstddef>

namespace Nyx::detail {
extern const unsigned char ${SYMBOL}[];
extern const std::size_t ${SYMBOL}Size;
const unsigned char ${SYMBOL}[] = {
${bytes}
};
const std::size_t ${SYMBOL}Size = ${size};
}  // namespace Nyx::detail
")
file(RENAME ${OUT}.tmp ${OUT})
