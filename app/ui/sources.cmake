# The visual kit: palettes and tokens, appearance and theme, type and icons,
# shadows and motion, dialogs, sheets, panels, toasts and page header.
find_package(Qt6 REQUIRED COMPONENTS DBus)

set(_kit_dir "${CMAKE_CURRENT_LIST_DIR}")
list(APPEND QUILLON_APP_SOURCES
  ${_kit_dir}/../appearance.h ${_kit_dir}/../appearance.cpp
  ${_kit_dir}/../theme.h ${_kit_dir}/../theme.cpp
  ${_kit_dir}/tokens.h ${_kit_dir}/tokens.cpp
  ${_kit_dir}/system_appearance.h ${_kit_dir}/system_appearance.cpp
  ${_kit_dir}/easing.h ${_kit_dir}/easing.cpp
  ${_kit_dir}/animation.h ${_kit_dir}/animation.cpp
  ${_kit_dir}/shadow.h ${_kit_dir}/shadow.cpp
  ${_kit_dir}/surface_effect.h ${_kit_dir}/surface_effect.cpp
  ${_kit_dir}/text.h ${_kit_dir}/text.cpp
  ${_kit_dir}/icons.h ${_kit_dir}/icons.cpp
  ${_kit_dir}/motion.h ${_kit_dir}/motion.cpp
  ${_kit_dir}/shell_chrome.h ${_kit_dir}/shell_chrome.cpp
  ${_kit_dir}/ink.h ${_kit_dir}/ink.cpp
  ${_kit_dir}/accessible.h ${_kit_dir}/accessible.cpp
  ${_kit_dir}/controls.h ${_kit_dir}/controls.cpp
  ${_kit_dir}/progress.h ${_kit_dir}/progress.cpp
  ${_kit_dir}/wrap_layout.h ${_kit_dir}/wrap_layout.cpp
  ${_kit_dir}/glass.h ${_kit_dir}/glass.cpp
  ${_kit_dir}/navigator.h ${_kit_dir}/navigator.cpp
  ${_kit_dir}/glass_dialog.h ${_kit_dir}/glass_dialog.cpp
  ${_kit_dir}/bottom_sheet.h ${_kit_dir}/bottom_sheet.cpp
  ${_kit_dir}/page_header.h ${_kit_dir}/page_header.cpp
  ${_kit_dir}/toasts.h ${_kit_dir}/toasts.cpp
  ${_kit_dir}/empty_view.h ${_kit_dir}/empty_view.cpp
  ${_kit_dir}/page_frame.h ${_kit_dir}/page_frame.cpp)
list(APPEND QUILLON_APP_LIBS Qt6::DBus)

# The icons (app/assets/icons, made by its update-icons script) as ":/assets/icons/<name>.svg".
set(_icon_dir "${CMAKE_CURRENT_LIST_DIR}/../assets/icons")
file(GLOB _icon_files CONFIGURE_DEPENDS "${_icon_dir}/*.svg")
list(SORT _icon_files)
set(_icon_qrc_files "")
foreach(_icon IN LISTS _icon_files)
  get_filename_component(_name "${_icon}" NAME)
  string(APPEND _icon_qrc_files "    <file alias=\"assets/icons/${_name}\">${_icon}</file>\n")
endforeach()
set(_icon_qrc "${CMAKE_CURRENT_BINARY_DIR}/icons/quillon_icons.qrc")
file(CONFIGURE OUTPUT "${_icon_qrc}" CONTENT
  "<RCC>\n  <qresource prefix=\"/\">\n${_icon_qrc_files}  </qresource>\n</RCC>\n")
list(APPEND QUILLON_APP_RESOURCES "${_icon_qrc}")
