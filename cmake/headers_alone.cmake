# Every header of src/ compiled on its own: one generated source per header
# that includes nothing else. The target takes pmf_core's public usage
# requirements but not its precompiled headers, so a header that leans on
# an include of whoever included it first fails here. The CTest test
# `headers_alone` builds it (ninja runs the sources in parallel, ccache keeps
# the unchanged ones); it stays out of `all`, whose clean build it would
# lengthen by about a tenth.
file(GLOB_RECURSE PMF_CORE_HEADERS CONFIGURE_DEPENDS RELATIVE "${CMAKE_SOURCE_DIR}/src"
  "${CMAKE_SOURCE_DIR}/src/*.hpp")
set(PMF_HEADERS_ALONE_SOURCES)
foreach(header ${PMF_CORE_HEADERS})
  string(MAKE_C_IDENTIFIER "${header}" name)
  set(source "${CMAKE_BINARY_DIR}/headers_alone/${name}.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT "#include \"${header}\"\n")
  list(APPEND PMF_HEADERS_ALONE_SOURCES "${source}")
endforeach()
add_library(pmf_headers_alone OBJECT EXCLUDE_FROM_ALL ${PMF_HEADERS_ALONE_SOURCES})
target_link_libraries(pmf_headers_alone PRIVATE pmf_core pmf_warnings)
# Only the compiler's verdict matters, not the code.
target_compile_options(pmf_headers_alone PRIVATE -O0 -g0)
