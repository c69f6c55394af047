# The home screen: its state and flows, layout and background work.
list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/home_page.h
  ${CMAKE_CURRENT_LIST_DIR}/home_page.cpp
  ${CMAKE_CURRENT_LIST_DIR}/home/home_flows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/home/home_screen_background.cpp
  ${CMAKE_CURRENT_LIST_DIR}/home/home_layout.h
  ${CMAKE_CURRENT_LIST_DIR}/home/home_layout.cpp)
