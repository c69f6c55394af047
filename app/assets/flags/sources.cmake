# The 55 region flags: SVGs from flag-icons (MIT, see assets/licenses), turned
# into PNGs at build time and compiled in as ":/assets/flags/<code>.png".
find_package(Qt6 REQUIRED COMPONENTS Gui Svg)

add_executable(quillon_flag_png ${CMAKE_CURRENT_LIST_DIR}/flag_png.cpp)
quillon_target_defaults(quillon_flag_png)
target_link_libraries(quillon_flag_png PRIVATE Qt6::Gui Qt6::Svg)

file(GLOB _flag_svgs CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/svg/*.svg")
list(SORT _flag_svgs)
set(_flag_dir "${CMAKE_CURRENT_BINARY_DIR}/assets/flags")
set(_flag_pngs "")
set(_flag_qrc_files "")
foreach(_svg IN LISTS _flag_svgs)
  get_filename_component(_code "${_svg}" NAME_WE)
  list(APPEND _flag_pngs "${_flag_dir}/${_code}.png")
  string(APPEND _flag_qrc_files "    <file>assets/flags/${_code}.png</file>\n")
endforeach()
add_custom_command(OUTPUT ${_flag_pngs}
  COMMAND quillon_flag_png "${_flag_dir}" 96 72 ${_flag_svgs}
  DEPENDS quillon_flag_png ${_flag_svgs}
  COMMENT "Rendering region flags"
  VERBATIM)

set(_flag_qrc "${CMAKE_CURRENT_BINARY_DIR}/quillon_flags.qrc")
file(CONFIGURE OUTPUT "${_flag_qrc}" CONTENT
  "<!DOCTYPE RCC><RCC version=\"1.0\">\n  <qresource prefix=\"/\">\n${_flag_qrc_files}  </qresource>\n</RCC>\n")
qt_add_resources(_flag_rcc_sources "${_flag_qrc}")
list(APPEND QUILLON_APP_RESOURCES ${_flag_rcc_sources})
