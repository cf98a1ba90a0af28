# Compiles (syntax only) one include per pair of layers, lower and upper, with the include path of
# the lower layer's library: a header of the layer itself must compile, and a header of any layer
# above it must be a file not found. Run by ctest (tests/layers/CMakeLists.txt) with
#   -DCXX=<compiler> -DLAYERS=core|storage|...|python -DINCLUDES_<layer>=<dir>|<dir>...
#   -DSOURCE_DIR=<project source> -DWORK_DIR=<scratch folder>
string(REPLACE "|" ";" layers "${LAYERS}")
file(MAKE_DIRECTORY ${WORK_DIR})

# The first header, by name, of each layer.
foreach(layer ${layers})
  file(GLOB headers RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/quellmar/${layer}/*.h)
  list(SORT headers)
  list(GET headers 0 header_${layer})
endforeach()

# Compiles `#include "header"` on layer's include path; sets rc (0: it compiled) and output.
macro(probe layer header)
  string(MAKE_C_IDENTIFIER "${layer}_${header}" name)
  file(WRITE ${WORK_DIR}/${name}.cc "#include \"${header}\"\n")
  string(REPLACE "|" ";" dirs "${INCLUDES_${layer}}")
  list(TRANSFORM dirs PREPEND "-I")
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only ${dirs} ${WORK_DIR}/${name}.cc
    RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
endmacro()

set(failures "")
foreach(layer ${layers})
  if(NOT INCLUDES_${layer})
    break()  # the binding: no layer is above it
  endif()
  probe(${layer} ${header_${layer}})
  if(NOT rc EQUAL 0)
    list(APPEND failures "${layer} cannot include its own ${header_${layer}}:\n${output}")
  endif()
  list(FIND layers ${layer} at)
  math(EXPR first_above "${at} + 1")
  list(SUBLIST layers ${first_above} -1 above)
  foreach(upper ${above})
    set(header ${header_${upper}})
    probe(${layer} ${header})
    if(rc EQUAL 0)
      list(APPEND failures "${layer} can include ${header}, of a layer above it")
    elseif(NOT output MATCHES "${header}'? file not found|${header}: No such file")
      list(APPEND failures "${layer} including ${header} failed otherwise:\n${output}")
    endif()
  endforeach()
endforeach()

if(failures)
  string(JOIN "\n" text ${failures})
  message(FATAL_ERROR "${text}")
endif()
