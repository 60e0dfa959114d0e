# Writes a C++ source that holds every file under a folder as a byte string, for the binary to
# serve without the folder. Run at build time:
#   cmake -DROOT=<folder> -DOUT=<file.cpp> [-DFUNCTION=WebBundle] [-DHEADER=files/web_bundle.hpp]
#         -P embed_files.cmake
# defines `std::span<const tessary::files::EmbeddedFile> FUNCTION()`, which HEADER declares.
# Each file keeps its modification time as its Last-Modified; SOURCE_DATE_EPOCH, when set, stands
# in for every file's, so that a reproducible build gives the same bytes.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ROOT OR NOT DEFINED OUT)
  message(FATAL_ERROR "embed_files.cmake needs -DROOT=<folder> and -DOUT=<file>")
endif()

if(NOT DEFINED FUNCTION)
  set(FUNCTION WebBundle)
endif()
if(NOT DEFINED HEADER)
  set(HEADER files/web_bundle.hpp)
endif()

file(GLOB_RECURSE names LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT names)

set(entries "")
list(LENGTH names count)
foreach(name IN LISTS names)
  set(path "${ROOT}/${name}")
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # One literal per byte: a "\x" escape takes every hex digit after it, so bytes cannot share one.
  # 32 bytes a line keep the generated file readable in a diff.
  string(REGEX REPLACE "(................................................................)" "\\1\n"
         hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\"\\\\x\\1\"" bytes "${hex}")
  string(REPLACE "\n" "\n     " bytes "${bytes}")
  if(size EQUAL 0)
    set(bytes "\"\"")
  endif()
  if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(mtime "$ENV{SOURCE_DATE_EPOCH}")
  else()
    file(TIMESTAMP "${path}" mtime "%s" UTC)
  endif()
  # Names are C++ string literals too.
  string(REPLACE "\\" "\\\\" literal "${name}")
  string(REPLACE "\"" "\\\"" literal "${literal}")
  string(APPEND entries
         "    {\"${literal}\",\n     std::string_view(${bytes},\n                      ${size}),\n"
         "     ${mtime}},\n")
endforeach()

set(text "// Generated from ${ROOT} by cmake/embed_files.cmake; rebuilt when a file there changes.

#include \"${HEADER}\"

#include <array>
#include <string_view>

namespace tessary::files {
namespace {

constexpr std::array<EmbeddedFile, ${count}> kFiles{{
${entries}}};

}  // namespace

std::span<const EmbeddedFile> ${FUNCTION}() {
  return kFiles;
}

}  // namespace tessary::files
")

# Unchanged output keeps its timestamp, so nothing is compiled again for a touched file.
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
