# Writes OUT: one C++ byte array per file of FILES (in DIR), named after the
# file with every character other than a letter or digit made '_'.
set(text "// Generated from web/core/files by EmbedFiles.cmake.\n#include <cstddef>\n#include <cstdint>\n\n")
foreach(name IN LISTS FILES)
  file(READ "${DIR}/${name}" hex HEX)
  file(SIZE "${DIR}/${name}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(MAKE_C_IDENTIFIER "${name}" id)
  string(APPEND text "extern const uint8_t g_abyBuiltIn_${id}[] = {${bytes}};\n")
  string(APPEND text "extern const size_t g_uiBuiltIn_${id} = ${size};\n")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
