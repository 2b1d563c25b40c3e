# Turns the page's files into a C source: cmake -DOUT=file.c -DDIR=web -DFILES="a;b" -P embed.cmake
# Each file becomes a byte array; demo_web_files lists them under their URL path ("/" + name).
set(body "/* Generated from demo/web by embed.cmake; do not edit. */\n#include \"web_files.h\"\n\n")
set(table "")
set(i 0)
foreach(name IN LISTS FILES)
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR len "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # 24 bytes per line keeps the generated file readable in a diff viewer.
  string(REGEX REPLACE "((0x..,){24})" "\\1\n  " bytes "${bytes}")
  # A trailing 0 keeps even an empty file a valid C array; the length excludes it.
  string(APPEND body "static const unsigned char file${i}[] = {\n  ${bytes}0x00};\n\n")
  string(APPEND table "  {\"/${name}\", file${i}, ${len}u},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "const struct demo_web_file demo_web_files[] = {\n${table}};\n")
string(APPEND body "const unsigned demo_web_file_count = ${i}u;\n")
file(WRITE "${OUT}" "${body}")
