# The HTTP layer and clock check, the brand configuration, the panel API's
# prefix and the update's download section.
set(QUILLON_BRAND_CONFIG "${CMAKE_CURRENT_LIST_DIR}/assets/brand_config.json" CACHE FILEPATH
    "Brand configuration built into the app (plain JSON or the scrambled form); one build serves one service")
set(QUILLON_BRAND_SCRAMBLE_KEY "Vq7rT2mLx9KpW4sN8cB3hJ6dZe" CACHE STRING
    "Key of the scrambled brand configuration form: 26 characters, letters and digits")
if(NOT QUILLON_BRAND_SCRAMBLE_KEY MATCHES "^[A-Za-z0-9]+$")
  message(FATAL_ERROR "QUILLON_BRAND_SCRAMBLE_KEY must hold letters and digits only")
endif()
string(LENGTH "${QUILLON_BRAND_SCRAMBLE_KEY}" _brand_key_length)
if(NOT _brand_key_length EQUAL 26)
  message(FATAL_ERROR "QUILLON_BRAND_SCRAMBLE_KEY must be 26 characters long")
endif()
if(NOT EXISTS "${QUILLON_BRAND_CONFIG}")
  message(FATAL_ERROR "QUILLON_BRAND_CONFIG names a missing file: ${QUILLON_BRAND_CONFIG}")
endif()

set(_brand_qrc "${CMAKE_CURRENT_BINARY_DIR}/brand/quillon_brand.qrc")
file(CONFIGURE OUTPUT "${_brand_qrc}" CONTENT
"<RCC>
  <qresource prefix=\"/\">
    <file alias=\"assets/brand_config.json\">@QUILLON_BRAND_CONFIG@</file>
  </qresource>
</RCC>
" @ONLY)

list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/net_client.h
  ${CMAKE_CURRENT_LIST_DIR}/net_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/clock_check.h
  ${CMAKE_CURRENT_LIST_DIR}/clock_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/brand_config.h
  ${CMAKE_CURRENT_LIST_DIR}/brand_config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/curl_api.h
  ${CMAKE_CURRENT_LIST_DIR}/net/curl_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/curl_multi_driver.h
  ${CMAKE_CURRENT_LIST_DIR}/net/curl_multi_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/answer_body.h
  ${CMAKE_CURRENT_LIST_DIR}/net/answer_body.cpp
  ${CMAKE_CURRENT_LIST_DIR}/net/portal_api.h
  ${CMAKE_CURRENT_LIST_DIR}/net/portal_api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/update/update_download.h
  ${CMAKE_CURRENT_LIST_DIR}/update/update_download.cpp)
list(APPEND QUILLON_APP_RESOURCES "${_brand_qrc}")
# Compressed answers are unpacked by the app itself, with a cap (net/answer_body).
list(APPEND QUILLON_APP_LIBS ZLIB::ZLIB)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/brand_config.cpp PROPERTIES
  COMPILE_DEFINITIONS "QUILLON_BRAND_SCRAMBLE_KEY=\"${QUILLON_BRAND_SCRAMBLE_KEY}\"")
