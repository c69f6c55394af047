# The shop: the plans page, the plan period picker and the plan description renderer.
list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/plan_content.h
  ${CMAKE_CURRENT_LIST_DIR}/plan_content.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plan_content_view.h
  ${CMAKE_CURRENT_LIST_DIR}/plan_content_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/period_picker.h
  ${CMAKE_CURRENT_LIST_DIR}/ui/period_picker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/sheet_rows.h
  ${CMAKE_CURRENT_LIST_DIR}/ui/sheet_rows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plans_page.h
  ${CMAKE_CURRENT_LIST_DIR}/plans_page.cpp)
