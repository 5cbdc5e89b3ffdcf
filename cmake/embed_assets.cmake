# Turns the web terminal's files into one C++ source, so that vellicor-relay carries its page in
# the binary. Run as a script at build time:
#   cmake -DOUT=web_assets.cpp -DASSETS=URL=FILE,URL=FILE,... -P embed_assets.cmake
# Each file becomes a byte array, served at its URL path with a content type chosen by its
# extension and an ETag made from its SHA-256. Nothing is downloaded: every FILE is in the tree
# or in web/node_modules, put there by `npm ci`.
cmake_minimum_required(VERSION 3.25)

if(NOT OUT OR NOT ASSETS)
  message(FATAL_ERROR "usage: cmake -DOUT=FILE -DASSETS=URL=FILE,... -P embed_assets.cmake")
endif()

function(content_type file out)
  string(REGEX MATCH "\\.[^.]*$" ext "${file}")
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  else()
    message(FATAL_ERROR "embed_assets: no content type for ${file}")
  endif()
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

string(REPLACE "," ";" pairs "${ASSETS}")
set(arrays "")
set(table "")
set(index 0)
foreach(pair IN LISTS pairs)
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} url)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${pair}" ${from} -1 file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "embed_assets: ${file} is missing (run `npm ci` in web/)")
  endif()
  content_type("${file}" type)
  file(SIZE "${file}" size)
  file(SHA256 "${file}" digest)
  string(SUBSTRING "${digest}" 0 20 etag)
  file(READ "${file}" hex HEX)
  # Two hex digits a byte; 24 bytes a line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
  if(size EQUAL 0)
    set(bytes "0")
  endif()
  string(APPEND arrays "// ${url}\nconst unsigned char a${index}[] = {\n${bytes}\n};\n\n")
  string(APPEND table
         "    {\"${url}\", \"${type}\", \"\\\"${etag}\\\"\", view(a${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Generated from web/ by cmake/embed_assets.cmake at build time: do not edit.
#include <span>
#include <string_view>

#include \"web/assets.hpp\"

namespace web {
namespace {

std::string_view view(const unsigned char* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

${arrays}}  // namespace

std::span<const Asset> EmbeddedAssets() {
  static const Asset assets[] = {
${table}  };
  return assets;
}

}  // namespace web
")

# Rewritten only when it changes, so an unchanged page compiles nothing.
set(tmp "${OUT}.tmp")
file(WRITE "${tmp}" "${text}")
file(COPY_FILE "${tmp}" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${tmp}")
