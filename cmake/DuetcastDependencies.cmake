# Qt, FFmpeg and the one interface target that carries them, with the include root and warnings, to
# every subsystem library, test and tool; sanitizer flags for the whole tree.
find_package(Threads REQUIRED)
if(DUETCAST_QT_MAJOR EQUAL 5)
  find_package(Qt5 5.15 REQUIRED COMPONENTS Core Widgets Network)
else()
  find_package(Qt6 6.2 REQUIRED COMPONENTS Core Widgets Network)
endif()
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)

add_library(duetcast_common INTERFACE)
add_library(duetcast::common ALIAS duetcast_common)
target_include_directories(duetcast_common INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(
  duetcast_common
  INTERFACE OBS::libobs
            OBS::obs-frontend-api
            Qt${DUETCAST_QT_MAJOR}::Core
            Qt${DUETCAST_QT_MAJOR}::Widgets
            Qt${DUETCAST_QT_MAJOR}::Network
            PkgConfig::FFMPEG
            Threads::Threads)
target_compile_definitions(duetcast_common INTERFACE DUETCAST_QT_MAJOR=${DUETCAST_QT_MAJOR})
if(MSVC)
  target_compile_options(duetcast_common INTERFACE /W4 /utf-8)
else()
  target_compile_options(duetcast_common INTERFACE -Wall -Wextra -Wno-unused-parameter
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
