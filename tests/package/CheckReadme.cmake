# The README's section on using Dorv from another project shows the consumer's code: its C++ block
# is consumer/main.cpp exactly, and every line of its CMake block is a line of
# consumer/CMakeLists.txt. Variables: README, CONSUMER_DIR.
cmake_minimum_required(VERSION 3.20)

set(heading "## Using Dorv from another project")
file(READ ${README} readme)
string(FIND "${readme}" "${heading}\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${README} has no section \"${heading}\"")
endif()
string(SUBSTRING "${readme}" ${start} -1 section)
string(LENGTH "${heading}" heading_length)
string(SUBSTRING "${section}" ${heading_length} -1 rest)
string(FIND "${rest}" "\n## " end)
if(NOT end EQUAL -1)
  math(EXPR end "${end} + ${heading_length}")
  string(SUBSTRING "${section}" 0 ${end} section)
endif()

file(READ ${CONSUMER_DIR}/main.cpp main_cpp)
string(FIND "${section}" "\n```cpp\n${main_cpp}```\n" found)
if(found EQUAL -1)
  message(FATAL_ERROR "The section \"${heading}\" of ${README} does not show ${CONSUMER_DIR}/main.cpp "
                      "as it stands, in a block of its own")
endif()

if(NOT section MATCHES "\n```cmake\n([^`]*)```\n")
  message(FATAL_ERROR "The section \"${heading}\" of ${README} has no CMake block")
endif()
string(REPLACE "\n" ";" readme_lines "${CMAKE_MATCH_1}")
file(STRINGS ${CONSUMER_DIR}/CMakeLists.txt consumer_lines)
list(TRANSFORM consumer_lines STRIP)
foreach(line ${readme_lines})
  string(STRIP "${line}" line)
  if(NOT line STREQUAL "" AND NOT line IN_LIST consumer_lines)
    message(FATAL_ERROR "The README's CMake line \"${line}\" is not in ${CONSUMER_DIR}/CMakeLists.txt")
  endif()
endforeach()
