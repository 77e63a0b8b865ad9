# Install layout. Linux: OBS's per-user plug-in folder by default,
#   <prefix>/korvan-duetcast/bin/64bit/korvan-duetcast.so and <prefix>/korvan-duetcast/data/locale/;
# Windows: OBS's installed layout, <prefix>/obs-plugins/64bit/korvan-duetcast.dll and
#   <prefix>/data/obs-plugins/korvan-duetcast/locale/. Packagers override the prefix.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  if(WIN32)
    set(_default_prefix "$ENV{ProgramFiles}/obs-studio")
  elseif(DEFINED ENV{XDG_CONFIG_HOME})
    set(_default_prefix "$ENV{XDG_CONFIG_HOME}/obs-studio/plugins")
  else()
    set(_default_prefix "$ENV{HOME}/.config/obs-studio/plugins")
  endif()
  set(CMAKE_INSTALL_PREFIX "${_default_prefix}" CACHE PATH "Install prefix" FORCE)
endif()

if(WIN32)
  set(DUETCAST_INSTALL_BIN obs-plugins/64bit)
  set(DUETCAST_INSTALL_DATA data/obs-plugins/korvan-duetcast)
else()
  set(DUETCAST_INSTALL_BIN korvan-duetcast/bin/64bit)
  set(DUETCAST_INSTALL_DATA korvan-duetcast/data)
endif()

# Everything of the plug-in is in the component "korvan-duetcast":
#   cmake --install <build> --component korvan-duetcast [--prefix <folder>]
install(TARGETS korvan-duetcast LIBRARY DESTINATION ${DUETCAST_INSTALL_BIN} COMPONENT korvan-duetcast
                                RUNTIME DESTINATION ${DUETCAST_INSTALL_BIN} COMPONENT korvan-duetcast)
if(WIN32)
  install(FILES $<TARGET_PDB_FILE:korvan-duetcast> DESTINATION ${DUETCAST_INSTALL_BIN} OPTIONAL COMPONENT korvan-duetcast)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/locale DESTINATION ${DUETCAST_INSTALL_DATA} COMPONENT korvan-duetcast
        FILES_MATCHING PATTERN "*.ini")
