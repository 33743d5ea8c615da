# The node and npm of the page's build and tests: those tools/bootstrap chose
# (.tools/node/bin, the machine's where they fit, else a pinned Node), or the
# machine's when it did not run. PMF_NODE_FITS says whether that node can run
# the page's packages; the page's build needs it to.
find_program(PMF_NODE node HINTS "${CMAKE_SOURCE_DIR}/.tools/node/bin" NO_CACHE)
find_program(PMF_NODE_NPM npm HINTS "${CMAKE_SOURCE_DIR}/.tools/node/bin" NO_CACHE)
set(PMF_NODE_FITS OFF)
if(PMF_NODE AND EXISTS "${CMAKE_SOURCE_DIR}/ui/package-lock.json")
  execute_process(
    COMMAND "${PMF_NODE}" "${CMAKE_SOURCE_DIR}/tools/node_need.cjs" "${CMAKE_SOURCE_DIR}/ui/package-lock.json"
    RESULT_VARIABLE _pmf_node_code OUTPUT_VARIABLE _pmf_node_reason ERROR_VARIABLE _pmf_node_reason
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE)
  if(_pmf_node_code EQUAL 0)
    set(PMF_NODE_FITS ON)
  elseif(PMF_BUILD_UI)
    message(FATAL_ERROR "${PMF_NODE}: ${_pmf_node_reason}. tools/bootstrap brings a Node that fits.")
  else()
    message(WARNING "${PMF_NODE}: ${_pmf_node_reason}. The page's tests fail at once (tools/bootstrap brings a Node that fits).")
  endif()
endif()
