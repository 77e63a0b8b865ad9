# Qt, FFmpeg and Opus; duetcast::settings, the include root, warnings and the Qt major for every target of
# the project (no libraries: each subsystem names its own); sanitizer flags for the whole tree.
find_package(Threads REQUIRED)
if(DUETCAST_QT_MAJOR EQUAL 5)
  find_package(Qt5 5.15 REQUIRED COMPONENTS Core Widgets Network)
else()
  find_package(Qt6 6.2 REQUIRED COMPONENTS Core Widgets Network)
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)

add_library(duetcast_settings INTERFACE)
add_library(duetcast::settings ALIAS duetcast_settings)
target_include_directories(duetcast_settings INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(duetcast_settings INTERFACE DUETCAST_QT_MAJOR=${DUETCAST_QT_MAJOR})
if(MSVC)
  target_compile_options(duetcast_settings INTERFACE /W4 /utf-8)
else()
  target_compile_options(duetcast_settings INTERFACE -Wall -Wextra -Wno-unused-parameter
                                                     -Wno-missing-field-initializers)
endif()

# Sanitizers cover every target of the tree (rtc and server included), so set them globally.
if(DUETCAST_SANITIZE STREQUAL "address")
  set(DUETCAST_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer
                               -fno-sanitize-recover=undefined)
elseif(DUETCAST_SANITIZE STREQUAL "thread")
  set(DUETCAST_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(DUETCAST_SANITIZER_FLAGS)
  add_compile_options(${DUETCAST_SANITIZER_FLAGS})
  add_link_options(${DUETCAST_SANITIZER_FLAGS})
endif()
