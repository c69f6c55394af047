# The home screen's parts. The formatters are a library of their own without
# widgets, so the controller can word its messages with them.
add_library(quillon_home_format STATIC
  ${CMAKE_CURRENT_LIST_DIR}/formatters.h
  ${CMAKE_CURRENT_LIST_DIR}/formatters.cpp)
quillon_target_defaults(quillon_home_format)
target_include_directories(quillon_home_format PUBLIC "${CMAKE_CURRENT_LIST_DIR}/..")
target_link_libraries(quillon_home_format PUBLIC Qt6::Core quillon_l10n)
list(APPEND QUILLON_APP_LIBS quillon_home_format)

list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/squeeze.h
  ${CMAKE_CURRENT_LIST_DIR}/squeeze.cpp
  ${CMAKE_CURRENT_LIST_DIR}/home_widgets.h
  ${CMAKE_CURRENT_LIST_DIR}/home_widgets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/home_cards.h
  ${CMAKE_CURRENT_LIST_DIR}/home_cards.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connect_button.h
  ${CMAKE_CURRENT_LIST_DIR}/connect_button.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pickers.h
  ${CMAKE_CURRENT_LIST_DIR}/pickers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/home_parts_model.h
  ${CMAKE_CURRENT_LIST_DIR}/home_parts_model.cpp)
