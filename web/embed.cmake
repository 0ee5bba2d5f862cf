# Turns the page resources into one C++ source: a table of (name, bytes) that the server
# composes its pages from. Run by the build whenever a resource changes:
#   cmake -DSRC=<web folder> -DOUT=<file.cpp> -DFILES=<a|b|...> -P embed.cmake
# Escaped bytes rather than raw string literals, so no resource text can end a literal early.
string(REPLACE "|" ";" FILES "${FILES}")
set(body "// Generated from the web/ folder by web/embed.cmake. Do not edit.\n#include <cstddef>\n\nnamespace ov {\n\nnamespace {\n")
set(table "")
set(n 0)
foreach(f IN LISTS FILES)
  file(RELATIVE_PATH name "${SRC}" "${f}")
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  # Every byte as a \xHH escape: the next character is always a backslash, so no escape
  # runs on into the following byte. A line break every 32 bytes keeps editors happy.
  string(REGEX REPLACE "(................................................................)" "\\1\"\n\"" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" bytes "${hex}")
  string(APPEND body "const char r${n}[] =\n\"${bytes}\";\n")
  string(APPEND table "    {\"${name}\", r${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nstruct WebFile {\n  const char* name;\n  const char* data;\n  std::size_t size;\n};\n\n")
string(APPEND body "extern const WebFile WEB_FILES[];\nextern const std::size_t WEB_FILE_COUNT;\n\n")
string(APPEND body "const WebFile WEB_FILES[] = {\n${table}    {nullptr, nullptr, 0},\n};\nconst std::size_t WEB_FILE_COUNT = ${n};\n\n}  // namespace ov\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
