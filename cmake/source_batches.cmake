# tavrin_source_batches(<out> <prefix> <root> <size> <sources>...): writes
# <prefix>_0.cpp, <prefix>_1.cpp, ... each including up to <size> of the
# sources in their order, and sets <out> to those files. Headers shared by
# the sources are parsed, and the templates they share instantiated, once a
# batch instead of once a file. The sources are included by their path
# below <root> (which the include path must hold), not by an absolute path
# as CMake's own unity build does, so that a clone in another folder
# compiles the same text and hits the cache.
function(tavrin_source_batches out prefix root size)
  list(LENGTH ARGN source_count)
  set(batches "")
  set(text "")
  set(position 0)
  set(index 0)
  foreach(source IN LISTS ARGN)
    file(RELATIVE_PATH rel ${root} ${source})
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR position "${position} + 1")
    math(EXPR in_batch "${position} % ${size}")
    if(in_batch EQUAL 0 OR position EQUAL source_count)
      set(batch ${prefix}_${index}.cpp)
      file(CONFIGURE OUTPUT ${batch} CONTENT "${text}")
      list(APPEND batches ${batch})
      set(text "")
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()
