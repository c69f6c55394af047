# The sign-in screen, the registration and reset page with their form parts,
# and the plan reminder and blocked-connection dialogs.
list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/login_screen.h
  ${CMAKE_CURRENT_LIST_DIR}/login_screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/auth_page.h
  ${CMAKE_CURRENT_LIST_DIR}/auth_page.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plan_alert_dialog.h
  ${CMAKE_CURRENT_LIST_DIR}/plan_alert_dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/auth_form.h
  ${CMAKE_CURRENT_LIST_DIR}/ui/auth_form.cpp)
