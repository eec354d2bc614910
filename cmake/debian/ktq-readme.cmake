# cmake -DREADME=README.md -DOUT=file -P ktq-readme.cmake
# Writes the README's ktq part (its "## ktq" section, up to the next heading
# of that level) to OUT, as the document the ktq package ships.
cmake_minimum_required(VERSION 3.25)
file(READ "${README}" text)
string(FIND "${text}" "\n## ktq\n" start)
if(start LESS 0)
  message(FATAL_ERROR "${README} has no \"## ktq\" section")
endif()
math(EXPR start "${start} + 1")
string(SUBSTRING "${text}" ${start} -1 text)
string(FIND "${text}" "\n## " end)
if(end GREATER 0)
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${text}" 0 ${end} text)
endif()
file(WRITE "${OUT}" "${text}")
