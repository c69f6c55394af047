# Shared settings for every target of the project.
include_guard(GLOBAL)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

find_program(QUILLON_CCACHE ccache)
if(QUILLON_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # Without this sloppiness ccache passes every unit that uses a precompiled header to the compiler.
  set(_ccache env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime "${QUILLON_CCACHE}")
  set(CMAKE_C_COMPILER_LAUNCHER ${_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_ccache})
endif()

option(QUILLON_PCH "Precompile the heavy outside headers (cmake/pch/)" ON)

option(QUILLON_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(QUILLON_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Debug information stays in .dwo files beside the objects: the linker no
# longer copies the whole app's debug information into every test program,
# which made links slow and each program some 160 MB.
option(QUILLON_SPLIT_DWARF "Keep debug information out of linked programs (-gsplit-dwarf)" ON)
if(QUILLON_SPLIT_DWARF)
  add_compile_options($<$<CONFIG:RelWithDebInfo,Debug>:-gsplit-dwarf>)
endif()

# Debug information: full (for a debugger) or lines (line tables only: enough
# for backtraces and sanitizer reports, and compiles in about half the time).
# scripts/test builds with lines.
set(QUILLON_DEBUG_INFO full CACHE STRING "Debug information in RelWithDebInfo and Debug builds: full or lines")
set_property(CACHE QUILLON_DEBUG_INFO PROPERTY STRINGS full lines)
if(QUILLON_DEBUG_INFO STREQUAL "lines")
  add_compile_options($<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
elseif(NOT QUILLON_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "QUILLON_DEBUG_INFO must be full or lines, not '${QUILLON_DEBUG_INFO}'")
endif()

# lld links a test program in a quarter of the time GNU ld takes; there are
# over a hundred of them.
option(QUILLON_LLD "Link with lld when the compiler can" ON)
if(QUILLON_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" QUILLON_HAS_LLD)
  if(QUILLON_HAS_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Test code (tests/, testing/) is optimised for build time only; the code
# under test keeps the build type's optimisation. -Og still defines
# __OPTIMIZE__, so the precompiled headers made at -O2 stay usable.
function(quillon_test_code_options)
  add_compile_options($<$<CONFIG:RelWithDebInfo,Release>:-Og>)
endfunction()

# Same standard, warnings and Qt strictness for every target of ours.
function(quillon_target_defaults target)
  target_compile_features(${target} PRIVATE cxx_std_20)
  # Designated initialisers leave the fields they skip at their defaults on purpose.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  target_compile_definitions(${target} PRIVATE
    QT_NO_CAST_FROM_ASCII
    QT_NO_CAST_TO_ASCII
    QT_NO_CAST_FROM_BYTEARRAY
    QT_NO_URL_CAST_FROM_STRING
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_NO_KEYWORDS
    QT_NO_FOREACH
    QT_USE_QSTRINGBUILDER
    QT_DISABLE_DEPRECATED_BEFORE=0x060400)
endfunction()

# Precompiled headers (cmake/pch/): the heavy outside headers of a kind,
# compiled once per build and shared by every target of that kind.
#   quillon_precompile(<target> <core|app|helper>)
#     core    Qt Core, nlohmann and the standard library (model, encoding, catalogue)
#     app     core with widgets, networking, QCoro and the web view
#     helper  the standard library, POSIX and nlohmann, no Qt
# GCC takes a precompiled header only with the position-independence flags it
# was made with, so libraries (-fPIC) and programs (-fPIE) share one each; the
# programs' one adds the test frameworks, since nearly all of them are tests.
# The target must link what the kind's headers need.
function(quillon_precompile target kind)
  if(NOT QUILLON_PCH)
    return()
  endif()
  if(NOT kind MATCHES "^(core|app|helper)$")
    message(FATAL_ERROR "quillon_precompile(${target}): kind must be core, app or helper")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(pic pie)
  else()
    set(pic pic)
  endif()
  set(holder quillon_pch_${kind}_${pic})
  if(NOT TARGET ${holder})
    set(pch_dir "${PROJECT_SOURCE_DIR}/cmake/pch")
    set(empty "${PROJECT_BINARY_DIR}/quillon_pch/${holder}.cpp")
    file(CONFIGURE OUTPUT "${empty}" CONTENT "// holds the ${kind} precompiled header\n")
    add_library(${holder} OBJECT "${empty}")
    quillon_target_defaults(${holder})
    if(kind STREQUAL "core")
      target_link_libraries(${holder} PRIVATE Qt6::Core nlohmann_json::nlohmann_json)
    elseif(kind STREQUAL "app")
      target_link_libraries(${holder} PRIVATE Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Network Qt6::Concurrent
                                              QCoro6::Core QCoro6::Network nlohmann_json::nlohmann_json)
    else()
      target_link_libraries(${holder} PRIVATE nlohmann_json::nlohmann_json)
    endif()
    set(headers "${pch_dir}/${kind}.h")
    if(pic STREQUAL "pie")
      set_target_properties(${holder} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${holder} PRIVATE -fPIE)
      target_link_libraries(${holder} PRIVATE GTest::gtest GTest::gmock)
      list(APPEND headers "${pch_dir}/tests.h")
    endif()
    target_precompile_headers(${holder} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${holder})
endfunction()

# The precompiled header a test program takes, from the libraries it links:
# it must link everything that kind's headers need.
function(quillon_test_pch_kind out)
  set(kind "")
  foreach(lib IN LISTS ARGN)
    if(lib MATCHES "^(quillon_apptest_main|quillon_apptest|quillon_e2e_kit|quillon_app_obj)$")
      set(kind app)
      break()
    elseif(lib MATCHES "^(vesk_helper_core|fakesys_state)$")
      set(kind helper)
    elseif(NOT kind AND lib MATCHES "^(quillon_model|quillon_codec|quillon_l10n|quillon_l10n_members|Qt6::Core)$")
      set(kind core)
    endif()
  endforeach()
  set(${out} "${kind}" PARENT_SCOPE)
endfunction()

# quillon_add_test(<name> LABEL <unit|app|helper|e2e|script>
#                  [SOURCES ...] [LIBS ...] [COMMAND ...] [TIMEOUT s] [PROPERTIES ...])
# With SOURCES a GoogleTest executable <name> is built and run; with COMMAND the
# command is run as is (scripts, other programs).
function(quillon_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;COMMAND;PROPERTIES" ${ARGN})
  if(NOT T_LABEL MATCHES "^(unit|app|helper|e2e|script)$")
    message(FATAL_ERROR "quillon_add_test(${name}): LABEL must be unit, app, helper, e2e or script")
  endif()
  if(T_SOURCES)
    add_executable(${name} ${T_SOURCES})
    quillon_target_defaults(${name})
    target_link_libraries(${name} PRIVATE ${T_LIBS})
    quillon_test_pch_kind(kind ${T_LIBS})
    if(kind)
      quillon_precompile(${name} ${kind})
    endif()
    if(NOT T_COMMAND)
      set(T_COMMAND $<TARGET_FILE:${name}>)
    endif()
  endif()
  if(NOT T_COMMAND)
    message(FATAL_ERROR "quillon_add_test(${name}): give SOURCES or COMMAND")
  endif()
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
endfunction()

# Adds every direct subfolder of <dir> that has a CMakeLists.txt, in name order,
# so areas can be added without touching a shared list.
function(quillon_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}/${dir}"
       "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt")
      add_subdirectory("${dir}/${child}")
    endif()
  endforeach()
endfunction()

# quillon_codegen: what the sources include but the build generates (moc
# output, the message catalogue), so the compile database can be analysed
# without compiling the tree. Call once after every target is defined.
function(quillon_add_codegen_target)
  add_custom_target(quillon_codegen)
  set(dirs "${CMAKE_SOURCE_DIR}")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(moc ${target} AUTOMOC)
      if(moc)
        add_dependencies(quillon_codegen ${target}_autogen)
      endif()
    endforeach()
  endwhile()
endfunction()
