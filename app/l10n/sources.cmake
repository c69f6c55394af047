# The message catalogue. The texts live in data/*.json; quillon_l10n_gen turns
# them into the AppLoc classes at build time, so nothing is looked up by key at
# run time and a broken data file stops the build.
set(_l10n_dir "${CMAKE_CURRENT_LIST_DIR}")
set(_l10n_out "${CMAKE_CURRENT_BINARY_DIR}/l10n_generated")

add_executable(quillon_l10n_gen "${_l10n_dir}/gen/generate.cpp")
quillon_target_defaults(quillon_l10n_gen)
target_link_libraries(quillon_l10n_gen PRIVATE nlohmann_json::nlohmann_json)

file(GLOB _l10n_data CONFIGURE_DEPENDS "${_l10n_dir}/data/*.json")
foreach(_lang IN ITEMS de es ja ko ru)
  if(NOT EXISTS "${_l10n_dir}/data/${_lang}.json")
    message(WARNING "l10n: app/l10n/data/${_lang}.json is missing; "
                    "that catalogue is built from the English texts until the file is added.")
  endif()
endforeach()

set(_l10n_generated "${_l10n_out}/l10n/gen/app_localizations.h")
foreach(_stem IN ITEMS zh en de es ja ko ru members)
  list(APPEND _l10n_generated
    "${_l10n_out}/l10n/gen/app_localizations_${_stem}.h"
    "${_l10n_out}/l10n/gen/app_localizations_${_stem}.cpp")
endforeach()

add_custom_command(
  OUTPUT ${_l10n_generated}
  COMMAND quillon_l10n_gen "${_l10n_dir}/data/keys.json" "${_l10n_dir}/data" "${_l10n_out}"
  DEPENDS quillon_l10n_gen ${_l10n_data}
  COMMENT "Generating the message catalogue"
  VERBATIM)

set(_l10n_lang_sources ${_l10n_generated})
list(FILTER _l10n_lang_sources EXCLUDE REGEX "_members\\.(h|cpp)$")
set(_l10n_member_sources ${_l10n_generated})
list(FILTER _l10n_member_sources INCLUDE REGEX "_members\\.(h|cpp)$")

add_library(quillon_l10n STATIC
  ${_l10n_lang_sources}
  "${_l10n_dir}/loc.h"
  "${_l10n_dir}/loc.cpp")
quillon_target_defaults(quillon_l10n)
set_target_properties(quillon_l10n PROPERTIES AUTOMOC ON)
target_include_directories(quillon_l10n PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}" "${_l10n_out}")
target_link_libraries(quillon_l10n PUBLIC Qt6::Core)

# A call table over every message, for tests only.
add_library(quillon_l10n_members STATIC ${_l10n_member_sources})
quillon_target_defaults(quillon_l10n_members)
target_link_libraries(quillon_l10n_members PUBLIC quillon_l10n)

# quillon_app_obj is defined after the area lists are read.
cmake_language(DEFER CALL target_link_libraries quillon_app_obj PUBLIC quillon_l10n)
