# The nine geographic rule lists (scripts/collect-geo.sh writes them), read as
# ":/assets/rulesets/<name>" and handed to the host; the helper's build places
# the same files as geo/ beside vesk-helper.
set(_rulesets_dir "${CMAKE_CURRENT_LIST_DIR}/assets/rulesets")
set(_rulesets_qrc "${CMAKE_CURRENT_BINARY_DIR}/rulesets/quillon_rulesets.qrc")
file(GLOB _rulesets CONFIGURE_DEPENDS "${_rulesets_dir}/*.txt")
list(SORT _rulesets)
set(_rulesets_qrc_files "")
foreach(_list IN LISTS _rulesets)
  get_filename_component(_name "${_list}" NAME)
  string(APPEND _rulesets_qrc_files "    <file alias=\"assets/rulesets/${_name}\">${_list}</file>\n")
endforeach()
file(CONFIGURE OUTPUT "${_rulesets_qrc}" CONTENT
  "<RCC>\n  <qresource prefix=\"/\">\n${_rulesets_qrc_files}  </qresource>\n</RCC>\n")
list(APPEND QUILLON_APP_RESOURCES "${_rulesets_qrc}")
