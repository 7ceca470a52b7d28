# Checks that must hold at compile time: each source here is compiled on its own, with the
# definitions of each case, and the compiler's verdict is the test's result.

set(_dv_check_source ${CMAKE_SOURCE_DIR}/tests/compile/publish_parent.cpp)
set(_dv_check_compile ${CMAKE_CXX_COMPILER} -std=c++20 -fsyntax-only -Wall -Wextra -Werror
    -I${CMAKE_SOURCE_DIR}/platform)

# DV_PUBLISH takes a base class of the published class as its parent, the direct one or any
# further up, and nothing else: an unrelated class or the class itself fails with the macro's text.
foreach(_parent TMiddle TObject)
  add_test(NAME CompileCheck.PublishParent.${_parent}
           COMMAND ${_dv_check_compile} -DDV_PARENT=${_parent} ${_dv_check_source})
endforeach()
foreach(_parent TUnrelated TChild)
  add_test(NAME CompileCheck.PublishWrongParent.${_parent}
           COMMAND ${_dv_check_compile} -DDV_PARENT=${_parent} ${_dv_check_source})
  set_tests_properties(CompileCheck.PublishWrongParent.${_parent} PROPERTIES
                       PASS_REGULAR_EXPRESSION "DV_PUBLISH\\(TChild, ${_parent}\\): ${_parent} is not a base class of TChild")
endforeach()
