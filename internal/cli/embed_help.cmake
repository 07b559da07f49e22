# Turns every help/*.md page into a byte array of a generated source, so that
# the pages are part of the binary. Run with -DDIR=<help dir> -DOUT=<file.cpp>.
file(GLOB pages RELATIVE ${DIR} ${DIR}/*.md)
list(SORT pages)
set(arrays "")
set(table "")
set(i 0)
foreach(page ${pages})
  string(REGEX REPLACE "\\.md$" "" key ${page})
  file(READ ${DIR}/${page} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Break the array into lines of 16 bytes for the compiler's sake.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char page${i}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${key}\", page${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp
"// Generated from internal/cli/help/*.md by embed_help.cmake; do not edit.
#include <cstddef>
#include <optional>
#include <string_view>

#include \"internal/cli/pages.h\"

namespace ostrel::cli {
namespace {
${arrays}
struct page {
  std::string_view key;
  const unsigned char* data;
  std::size_t size;
};
const page kPages[] = {
${table}};
}  // namespace

std::optional<std::string_view> embeddedPage(std::string_view key) {
  for (const auto& p : kPages) {
    if (p.key == key) return std::string_view(reinterpret_cast<const char*>(p.data), p.size);
  }
  return std::nullopt;
}

}  // namespace ostrel::cli
")
# Only touch the output when it changed, so that nothing recompiles needlessly.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
file(REMOVE ${OUT}.tmp)
