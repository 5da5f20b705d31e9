# cmake -DOUTPUT=FILE.cpp -DINPUTS="a;b;c" -DBASE=DIR -P embed_files.cmake:
# writes a C++ source that holds the bytes of each input file, named by its
# path under BASE, in the table that web_page.h declares. Run at build time,
# so that the program reads no file when it serves them.
set(entries "")
set(arrays "")
set(index 0)
foreach(input IN LISTS INPUTS)
  file(RELATIVE_PATH name "${BASE}" "${input}")
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # One byte a "0x..," item; a trailing 0 keeps an empty file's array legal.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char FILE_${index}[] = {${bytes}0};\n")
  string(APPEND entries "    {\"/${name}\", FILE_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from server/web/page at build time; edit those files instead.\n"
  "#include \"web_page.h\"\n\nnamespace {\n\n${arrays}\n}  // namespace\n\n"
  "const EmbeddedFile EMBEDDED_FILES[] = {\n${entries}};\n"
  "const std::size_t EMBEDDED_FILE_COUNT = sizeof(EMBEDDED_FILES) / sizeof(EMBEDDED_FILES[0]);\n")
# Only a change of content touches the output, so that nothing recompiles
# for nothing.
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${OUTPUT}.tmp" "${OUTPUT}")
file(REMOVE "${OUTPUT}.tmp")
