# cmake -DIN=<file> -DOUT=<file.c> -DNAME=<symbol> -P embed.cmake
# Writes a C file defining `const unsigned char NAME[]` with the bytes of IN
# and `const size_t NAME_size`, so a build product (the BPF object) is part
# of the binary.
file(READ "${IN}" _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _size "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" _bytes "${_bytes}")
file(WRITE "${OUT}.tmp"
  "/* Generated from ${IN} by cmake/embed.cmake. */\n#include <stddef.h>\n"
  "const unsigned char ${NAME}[] = {\n${_bytes}\n};\n"
  "const size_t ${NAME}_size = ${_size};\n")
file(RENAME "${OUT}.tmp" "${OUT}")
