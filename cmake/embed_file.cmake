# Turns a file into a C++ source that defines its bytes, so the program never reads it at run time.
# Run as: cmake -DINPUT=file -DOUTPUT=out.cpp -DSYMBOL=name -P embed_file.cmake
# The source defines `extern const unsigned char SYMBOL[]` and `extern const std::size_t SYMBOL_size`
# in namespace vantrell::embedded.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
# 32 bytes a line keeps the generated file readable and its lines short.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.part"
  "// Generated from ${INPUT} by the build; do not edit.\n"
  "#include <cstddef>\n"
  "namespace vantrell::embedded {\n"
  "extern const unsigned char ${SYMBOL}[];\n"
  "extern const std::size_t ${SYMBOL}_size;\n"
  "alignas(16) const unsigned char ${SYMBOL}[] = {\n${bytes}\n};\n"
  "const std::size_t ${SYMBOL}_size = ${size};\n"
  "}  // namespace vantrell::embedded\n")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
