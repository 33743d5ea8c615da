# Every header of src/ compiled on its own: one generated source per header
# that includes nothing else. The target takes pmf_core's public usage
# requirements but not its precompiled headers, so a header that leans on
# an include of whoever included it first fails here. The CTest test
# `headers_alone` builds it (ninja runs the sources in parallel, ccache keeps
# the unchanged ones); it stays out of `all`, whose clean build it would
# lengthen by about a tenth.
#
# json's header is most of the parse of a header that reaches it, so the
# headers whose own includes reach it (followed through src/) get it
# precompiled: for them that changes nothing the compiler sees, as they
# include it before any line of their own. The others are built plain. The
# split is made when CMake configures; a header that stops reaching json
# is built plain from the next configure on (every fresh build is exact).
file(GLOB_RECURSE PMF_CORE_HEADERS CONFIGURE_DEPENDS RELATIVE "${CMAKE_SOURCE_DIR}/src"
  "${CMAKE_SOURCE_DIR}/src/*.hpp")
set(pending)
foreach(header ${PMF_CORE_HEADERS})
  string(MAKE_C_IDENTIFIER "${header}" name)
  file(STRINGS "${CMAKE_SOURCE_DIR}/src/${header}" lines REGEX "^#include [\"<]")
  set(reach_${name} OFF)
  set(deps_${name})
  foreach(line ${lines})
    if(line MATCHES "^#include <nlohmann/json.hpp>")
      set(reach_${name} ON)
    elseif(line MATCHES "^#include \"([^\"]+)\"" AND EXISTS "${CMAKE_SOURCE_DIR}/src/${CMAKE_MATCH_1}")
      string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" dep)
      list(APPEND deps_${name} ${dep})
    endif()
  endforeach()
  if(NOT reach_${name})
    list(APPEND pending ${name})
  endif()
endforeach()
# What reaches a header that reaches json reaches json: repeat until nothing moves.
set(moved ON)
while(moved)
  set(moved OFF)
  set(still)
  foreach(name ${pending})
    set(found OFF)
    foreach(dep ${deps_${name}})
      if(reach_${dep})
        set(found ON)
        break()
      endif()
    endforeach()
    if(found)
      set(reach_${name} ON)
      set(moved ON)
    else()
      list(APPEND still ${name})
    endif()
  endforeach()
  set(pending ${still})
endwhile()

set(PMF_HEADERS_ALONE_JSON)
set(PMF_HEADERS_ALONE_PLAIN)
foreach(header ${PMF_CORE_HEADERS})
  string(MAKE_C_IDENTIFIER "${header}" name)
  set(source "${CMAKE_BINARY_DIR}/headers_alone/${name}.cpp")
  file(CONFIGURE OUTPUT "${source}" CONTENT "#include \"${header}\"\n")
  if(reach_${name})
    list(APPEND PMF_HEADERS_ALONE_JSON "${source}")
  else()
    list(APPEND PMF_HEADERS_ALONE_PLAIN "${source}")
  endif()
endforeach()
add_library(pmf_headers_alone OBJECT EXCLUDE_FROM_ALL ${PMF_HEADERS_ALONE_PLAIN})
add_library(pmf_headers_alone_json OBJECT EXCLUDE_FROM_ALL ${PMF_HEADERS_ALONE_JSON})
target_precompile_headers(pmf_headers_alone_json PRIVATE <nlohmann/json.hpp>)
add_dependencies(pmf_headers_alone pmf_headers_alone_json)
foreach(target pmf_headers_alone pmf_headers_alone_json)
  target_link_libraries(${target} PRIVATE pmf_core pmf_warnings)
  # Only the compiler's verdict matters, not the code.
  target_compile_options(${target} PRIVATE -O0 -g0)
endforeach()
