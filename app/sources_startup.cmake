# The entry and start-up, the menu bar, support and website entries, the device
# tier, the diagnostics report and the licence registry with its texts.
set(_licence_dir "${CMAKE_CURRENT_LIST_DIR}/assets/licenses")
set(_licence_qrc "${CMAKE_CURRENT_BINARY_DIR}/licenses/quillon_licenses.qrc")
file(GLOB _licence_texts CONFIGURE_DEPENDS "${_licence_dir}/*.txt")
list(SORT _licence_texts)
set(_licence_qrc_files "")
foreach(_text IN LISTS _licence_texts)
  get_filename_component(_name "${_text}" NAME)
  string(APPEND _licence_qrc_files "    <file alias=\"assets/licenses/${_name}\">${_text}</file>\n")
endforeach()
file(CONFIGURE OUTPUT "${_licence_qrc}" CONTENT
  "<RCC>\n  <qresource prefix=\"/\">\n${_licence_qrc_files}  </qresource>\n</RCC>\n")

list(APPEND QUILLON_APP_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/main.h
  ${CMAKE_CURRENT_LIST_DIR}/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/startup_guard.h
  ${CMAKE_CURRENT_LIST_DIR}/startup_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gateway_handoff.h
  ${CMAKE_CURRENT_LIST_DIR}/gateway_handoff.cpp
  ${CMAKE_CURRENT_LIST_DIR}/licenses.h
  ${CMAKE_CURRENT_LIST_DIR}/licenses.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support_entry.h
  ${CMAKE_CURRENT_LIST_DIR}/support_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/website_entry.h
  ${CMAKE_CURRENT_LIST_DIR}/website_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/services/vpn_bridge.h
  ${CMAKE_CURRENT_LIST_DIR}/services/vpn_bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/services/macos_menubar.h
  ${CMAKE_CURRENT_LIST_DIR}/services/macos_menubar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/services/tray_bridge.h
  ${CMAKE_CURRENT_LIST_DIR}/services/tray_bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/services/support_bridge.h
  ${CMAKE_CURRENT_LIST_DIR}/services/support_bridge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/perf.h
  ${CMAKE_CURRENT_LIST_DIR}/ui/perf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ui/snack_bar.h
  ${CMAKE_CURRENT_LIST_DIR}/ui/snack_bar.cpp
  ${CMAKE_CURRENT_LIST_DIR}/home/diagnostics.h
  ${CMAKE_CURRENT_LIST_DIR}/home/diagnostics.cpp)
list(APPEND QUILLON_APP_RESOURCES "${_licence_qrc}")
