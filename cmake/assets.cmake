# The embedded page: `npm run build` in ui/ (when it is there and PMF_BUILD_UI is
# on) fills PMF_DIST_DIR; embed_assets turns that folder into the source of the
# static library pmf_assets, kept apart from pmf_core so a page change only
# recompiles the table.
set(PMF_UI_DIR "${CMAKE_SOURCE_DIR}/ui")
set(PMF_ASSETS_SOURCE "${PMF_GENERATED_DIR}/pmf_assets_data.cpp")
set(PMF_WINDOW_ICON "${CMAKE_SOURCE_DIR}/icons/32x32.png")

if(PMF_BUILD_UI AND EXISTS "${PMF_UI_DIR}/package.json")
  if(NOT PMF_NODE_NPM)
    message(FATAL_ERROR "npm not found: tools/bootstrap installs it")
  endif()
  file(GLOB_RECURSE _pmf_ui_sources CONFIGURE_DEPENDS
    "${PMF_UI_DIR}/src/*" "${PMF_UI_DIR}/public/*")
  file(GLOB _pmf_ui_configs CONFIGURE_DEPENDS
    "${PMF_UI_DIR}/package.json" "${PMF_UI_DIR}/package-lock.json"
    "${PMF_UI_DIR}/vite.config.*" "${PMF_UI_DIR}/tsconfig*.json" "${PMF_UI_DIR}/index.html")
  set(_pmf_ui_stamp "${CMAKE_BINARY_DIR}/ui-build.stamp")
  add_custom_command(
    OUTPUT "${_pmf_ui_stamp}"
    COMMAND ${CMAKE_COMMAND} -E env "PMF_DIST_DIR=${PMF_DIST_DIR}" "${PMF_NODE_NPM}" run build
    COMMAND ${CMAKE_COMMAND} -E touch "${_pmf_ui_stamp}"
    WORKING_DIRECTORY "${PMF_UI_DIR}"
    DEPENDS ${_pmf_ui_sources} ${_pmf_ui_configs}
    COMMENT "Building the page (npm run build)"
    VERBATIM USES_TERMINAL)
  set(_pmf_dist_depends "${_pmf_ui_stamp}")
elseif(EXISTS "${PMF_DIST_DIR}/index.html")
  file(GLOB_RECURSE _pmf_dist_depends CONFIGURE_DEPENDS "${PMF_DIST_DIR}/*")
else()
  message(FATAL_ERROR
    "No page to embed: ${PMF_DIST_DIR} has no index.html and there is no ui/package.json "
    "to build it from (or PMF_BUILD_UI is OFF). Build the page into that folder, or pass "
    "-DPMF_DIST_DIR=<folder with index.html> (tests/fixtures/page is a small one).")
endif()

add_custom_command(
  OUTPUT "${PMF_ASSETS_SOURCE}"
  COMMAND embed_assets --dist "${PMF_DIST_DIR}" --icon "${PMF_WINDOW_ICON}"
          --out "${PMF_ASSETS_SOURCE}"
  DEPENDS embed_assets ${_pmf_dist_depends} "${PMF_WINDOW_ICON}"
  COMMENT "Embedding the page from ${PMF_DIST_DIR}"
  VERBATIM)

add_library(pmf_assets STATIC "${PMF_ASSETS_SOURCE}")
target_include_directories(pmf_assets PRIVATE "${CMAKE_SOURCE_DIR}/src")
target_link_libraries(pmf_assets PRIVATE pmf_warnings)
