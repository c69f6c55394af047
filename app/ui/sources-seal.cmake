# The seal, the page curl and its switcher, the side navigation and folio.
set(_seal_dir "${CMAKE_CURRENT_LIST_DIR}")
list(APPEND QUILLON_APP_SOURCES
  ${_seal_dir}/seal.h ${_seal_dir}/seal.cpp ${_seal_dir}/seal_glyphs.cpp)
list(APPEND QUILLON_APP_SOURCES ${_seal_dir}/page_curl.h ${_seal_dir}/page_curl.cpp)
list(APPEND QUILLON_APP_SOURCES ${_seal_dir}/page_turn.h ${_seal_dir}/page_turn.cpp)
list(APPEND QUILLON_APP_SOURCES ${_seal_dir}/side_nav.h ${_seal_dir}/side_nav.cpp)
