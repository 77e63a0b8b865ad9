# duetcast_add_test(<name> SOURCES <files>...
#                   [OBS_MODULE hooks|shipped] [MODULE_DATA <folder>]
#                   [LIBRARIES <targets>...] [LABELS <labels>...] [TIMEOUT <seconds>])
#
# One GoogleTest program, run by ctest as one test called <name>.
# OBS_MODULE: the program runs against headless libobs (label "obs", needs the X display of the test
#   command) and loads the module under test once: "hooks" is the test build with the hook table of
#   tests/harness/duetcast-test-hooks.hpp, "shipped" the module exactly as installed. MODULE_DATA is
#   the module's data folder (default: data/ of the source tree, holding locale/).
# Without OBS_MODULE the program gets GoogleTest's own main().
# Labels in use: obs, gui, qt, concurrency (re-run under ASan+UBSan and TSan), network, slow.
# What a test program may use besides the code under test: the project's settings, libobs and its
# frontend API, Qt, FFmpeg and threads.
if(NOT TARGET duetcast_test_libraries)
  add_library(duetcast_test_libraries INTERFACE)
  add_library(duetcast::test_libraries ALIAS duetcast_test_libraries)
  target_link_libraries(
    duetcast_test_libraries
    INTERFACE duetcast::settings
              OBS::libobs
              OBS::obs-frontend-api
              Qt${DUETCAST_QT_MAJOR}::Core
              Qt${DUETCAST_QT_MAJOR}::Widgets
              Qt${DUETCAST_QT_MAJOR}::Network
              PkgConfig::FFMPEG
              Threads::Threads)
endif()

function(duetcast_add_test name)
  cmake_parse_arguments(ARG "" "OBS_MODULE;MODULE_DATA;TIMEOUT" "SOURCES;LIBRARIES;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(DUETCAST_SANITIZE AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/keep-libraries-loaded-linux.cpp)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE duetcast::test_libraries GTest::gtest ${ARG_LIBRARIES})
  set(labels ${ARG_LABELS})
  if(ARG_OBS_MODULE)
    if(ARG_OBS_MODULE STREQUAL "hooks")
      set(module korvan-duetcast-hooks)
    elseif(ARG_OBS_MODULE STREQUAL "shipped")
      set(module korvan-duetcast)
    else()
      message(FATAL_ERROR "duetcast_add_test(${name}): OBS_MODULE is hooks or shipped")
    endif()
    if(NOT ARG_MODULE_DATA)
      set(ARG_MODULE_DATA ${PROJECT_SOURCE_DIR}/data)
    endif()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/harness/harness-main.cpp)
    target_link_libraries(${name} PRIVATE duetcast_obs_harness)
    target_compile_definitions(${name} PRIVATE DUETCAST_TEST_MODULE_FILE="$<TARGET_FILE:${module}>"
                                               DUETCAST_TEST_MODULE_DATA="${ARG_MODULE_DATA}")
    add_dependencies(${name} ${module})
    list(APPEND labels obs)
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  list(REMOVE_DUPLICATES labels)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT})
  duetcast_set_sanitizer_environment(${name})
endfunction()

# Sanitizer options for one ctest test; suppressions cover only the uninstrumented system libraries
# (libobs, Mesa, X), never the project's own code.
function(duetcast_set_sanitizer_environment test)
  set(supp ${PROJECT_SOURCE_DIR}/tests/sanitizers)
  if(DUETCAST_SANITIZE STREQUAL "address")
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
      "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1"
      "LSAN_OPTIONS=suppressions=${supp}/lsan.supp:print_suppressions=0"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
      "G_SLICE=always-malloc")
  elseif(DUETCAST_SANITIZE STREQUAL "thread")
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
      "TSAN_OPTIONS=suppressions=${supp}/tsan.supp:halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0"
      # GLib's slice allocator recycles memory behind the checker's back.
      "G_SLICE=always-malloc")
  endif()
endfunction()
