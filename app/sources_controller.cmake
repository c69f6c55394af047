# The connection controller and its failure texts.
list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/mac_strings.h
  ${CMAKE_CURRENT_LIST_DIR}/mac_strings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/native_text.h
  ${CMAKE_CURRENT_LIST_DIR}/native_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/services/vpn_controller.h
  ${CMAKE_CURRENT_LIST_DIR}/services/vpn_controller.cpp
  ${CMAKE_CURRENT_LIST_DIR}/services/latency_round.cpp
  ${CMAKE_CURRENT_LIST_DIR}/services/retest_one.cpp)
