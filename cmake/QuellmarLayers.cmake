# The layers of src/quellmar, lowest first, each a static library qm_<layer> that links the layer
# below it; the binding (src/quellmar/python) sits on top. A layer may include its own headers and
# those of the layers below it, never one above.
#
# The build holds every layer to that: src/ is on no include path. Each layer reaches the headers
# through an include root of its own in the build tree, layers/<layer>/quellmar/, holding a link
# to its own folder and one to each folder below it, so that an upward include is a missing file
# and fails to compile. The test layer_includes (tests/layers) checks this for every pair.
set(QM_LAYERS core storage retrieval index engine)

# Makes the include root of `layer` (one of QM_LAYERS, or python for the binding, which sees
# every layer) and gives it to `target` and to what links it. __FILE__ and the debug information
# name the headers by their paths under src/, not by the links.
function(qm_use_layer_include_root target layer)
  set(visible ${QM_LAYERS})
  list(FIND QM_LAYERS ${layer} at)
  if(at GREATER_EQUAL 0)
    math(EXPR count "${at} + 1")
    list(SUBLIST QM_LAYERS 0 ${count} visible)
  elseif(layer STREQUAL "python")
    list(APPEND visible python)
  else()
    message(FATAL_ERROR "qm_use_layer_include_root: unknown layer '${layer}'")
  endif()
  set(root ${PROJECT_BINARY_DIR}/layers/${layer})
  # Made afresh at each configure, so that no link outlives a change of the table above.
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/quellmar)
  foreach(folder ${visible})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/quellmar/${folder} ${root}/quellmar/${folder}
      SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
  target_compile_options(${target} PUBLIC -ffile-prefix-map=${root}/=${PROJECT_SOURCE_DIR}/src/)
endfunction()

# The library qm_<layer> of every .cc under src/quellmar/<layer>, built against its include root
# and linking the layer below it (which brings the rest).
function(qm_add_layer layer)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/quellmar/${layer}/*.cc)
  add_library(qm_${layer} STATIC ${sources})
  qm_use_layer_include_root(qm_${layer} ${layer})
  list(FIND QM_LAYERS ${layer} at)
  if(at GREATER 0)
    math(EXPR below "${at} - 1")
    list(GET QM_LAYERS ${below} below)
    target_link_libraries(qm_${layer} PUBLIC qm_${below})
  endif()
  target_compile_options(qm_${layer} PRIVATE ${QM_WARNINGS})
  qm_apply_isa_flags("${sources}")

  # Every header of the layer, included by one source of its own and compiled on the layer's
  # include path: a header that no .cc of the layer includes is held to the layer too. It is built
  # for the widest instruction set, as the headers of the per-instruction-set sources need; its
  # object is never linked.
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src
    ${PROJECT_SOURCE_DIR}/src/quellmar/${layer}/*.h)
  list(SORT headers)
  list(TRANSFORM headers REPLACE "^.+$" "#include \"\\0\"")
  string(JOIN "\n" text ${headers})
  set(every_header ${PROJECT_BINARY_DIR}/layers/${layer}_headers.cc)
  file(GENERATE OUTPUT ${every_header} CONTENT "${text}\n")
  add_library(qm_${layer}_headers OBJECT ${every_header})
  target_link_libraries(qm_${layer}_headers PRIVATE qm_${layer})
  target_compile_options(qm_${layer}_headers PRIVATE ${QM_WARNINGS} ${QM_AVX512_FLAGS})
endfunction()

# Sets `out` to the layer library a program outside the layers (a fuzz target, a benchmark) links:
# that of the highest layer whose headers `source` includes.
function(qm_layer_library_for source out)
  file(STRINGS ${source} includes REGEX "^#include \"quellmar/")
  set(library qm_core)
  foreach(layer ${QM_LAYERS})
    if(includes MATCHES "\"quellmar/${layer}/")
      set(library qm_${layer})
    endif()
  endforeach()
  set(${out} ${library} PARENT_SCOPE)
endfunction()
