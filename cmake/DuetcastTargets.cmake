# Helpers that define the subsystem libraries and the loadable module.

# duetcast_add_subsystem(<name> <sources>...): the static library duetcast_<name>, position
# independent and hidden by default, so that only the module's entry points leave the module. The
# subsystem's CMakeLists.txt links what it uses itself.
function(duetcast_add_subsystem name)
  set(target duetcast_${name})
  add_library(${target} STATIC ${ARGN})
  target_link_libraries(${target} PUBLIC duetcast::settings)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden
                                             C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# duetcast_add_module(<target> [EXPORT_MAP <file>] [SOURCES <files>...]): an OBS module built from
# the entry points of duetcast_plugin and the libraries they use. The export map (a GNU version
# script) lists the only symbols it exports.
function(duetcast_add_module target)
  cmake_parse_arguments(ARG "" "EXPORT_MAP" "SOURCES" ${ARGN})
  if(NOT ARG_EXPORT_MAP)
    set(ARG_EXPORT_MAP ${PROJECT_SOURCE_DIR}/cmake/korvan-duetcast.map)
  endif()
  # A module needs at least one source of its own; its code comes from the subsystem libraries.
  set(anchor ${CMAKE_CURRENT_BINARY_DIR}/${target}-anchor.cpp)
  if(NOT EXISTS ${anchor})
    file(WRITE ${anchor} "// The module's code lives in the subsystem libraries.\n")
  endif()
  add_library(${target} MODULE ${anchor} ${ARG_SOURCES})
  # A whole archive: nothing inside the module calls the entry points, so the linker would drop
  # them. The rest is linked as usual, through what the entry points use.
  target_link_libraries(${target} PRIVATE duetcast::settings "$<LINK_LIBRARY:WHOLE_ARCHIVE,duetcast_plugin>")
  set_target_properties(${target} PROPERTIES PREFIX "" CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    target_link_options(${target} PRIVATE -Wl,--version-script=${ARG_EXPORT_MAP} -Wl,--no-undefined)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${ARG_EXPORT_MAP})
  endif()
endfunction()
