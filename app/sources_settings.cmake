# Notices (the safe Markdown renderer over md4c), the terminal proxy dialog and
# the settings page.
# pkg-config: md4c's CMake file also names md4c-html, which Debian ships apart.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET GLOBAL md4c)
list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/home/notice_markdown.h
  ${CMAKE_CURRENT_LIST_DIR}/home/notice_markdown.cpp
  ${CMAKE_CURRENT_LIST_DIR}/home/notices.h
  ${CMAKE_CURRENT_LIST_DIR}/home/notices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/terminal_proxy.h
  ${CMAKE_CURRENT_LIST_DIR}/terminal_proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/terminal_proxy_dialog.h
  ${CMAKE_CURRENT_LIST_DIR}/ui/terminal_proxy_dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_page.h
  ${CMAKE_CURRENT_LIST_DIR}/settings_page.cpp)
list(APPEND QUILLON_APP_LIBS PkgConfig::MD4C)
