# Writes the C++ source that holds the art files, so the program carries its
# drawings: cmake -DOUT=file.cpp -DTOVRIN_ART=tovrin.txt -DROZADU_ART=rozadu.txt -P embed.cmake
file(READ "${TOVRIN_ART}" tovrin_text)
file(READ "${ROZADU_ART}" rozadu_text)
foreach(text IN ITEMS tovrin_text rozadu_text)
  string(FIND "${${text}}" ")ART_FILE\"" found)
  if(NOT found EQUAL -1)
    message(FATAL_ERROR "an art file holds the text that ends the embedded string")
  endif()
endforeach()
set(source "// Made by cli/tui/art/embed.cmake from the art files at build time.
#include \"cli/tui/draw/sprite.hpp\"

namespace tovrin::tui {

std::string_view builtin_tovrin_art_text() {
  static constexpr std::string_view kText = R\"ART_FILE(${tovrin_text})ART_FILE\";
  return kText;
}

std::string_view builtin_rozadu_art_text() {
  static constexpr std::string_view kText = R\"ART_FILE(${rozadu_text})ART_FILE\";
  return kText;
}

}  // namespace tovrin::tui
")
file(WRITE "${OUT}.new" "${source}")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
