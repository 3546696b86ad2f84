# cmake -DSQLITE3=... -DSQL=... -DDB=... -DOUT=... -DSYMBOL=... -P EmbedSqlite.cmake
# Builds a fresh SQLite database from SQL text and writes it out as a C++ byte array, so that the
# kit carries its database inside the library and needs no file at run time.
foreach(v SQLITE3 SQL DB OUT SYMBOL)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "EmbedSqlite: ${v} not set")
  endif()
endforeach()

# A left-over file would make every INSERT run twice into the old tables.
file(REMOVE ${DB} ${DB}-journal)
execute_process(COMMAND ${SQLITE3} -bail ${DB}
                INPUT_FILE ${SQL}
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "EmbedSqlite: sqlite3 failed on ${SQL}: ${err}")
endif()

# The image is served read-only with no journal or WAL file beside it; a WAL-mode header would
# make SQLite look for one. Bytes 18 and 19 are the write and read format versions (1 = legacy).
file(READ ${DB} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(SUBSTRING "${hex}" 36 4 formats)
if(NOT formats STREQUAL "0101")
  message(FATAL_ERROR "EmbedSqlite: ${DB} is not in rollback-journal mode (${formats})")
endif()

string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the single line into rows of 16 bytes to keep the generated file readable.
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")

file(WRITE ${OUT}.tmp
"// Generated from ${SQL} at build time; do not edit.
#include <cstddef>

namespace Nyx::detail {
extern const unsigned char ${SYMBOL}[];
extern const std::size_t ${SYMBOL}Size;
alignas(8) const unsigned char ${SYMBOL}[] = {
${bytes}
};
const std::size_t ${SYMBOL}Size = ${size};
}  // namespace Nyx::detail
")
file(RENAME ${OUT}.tmp ${OUT})
