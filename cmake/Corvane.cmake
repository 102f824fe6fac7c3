# Target helpers shared by every component.
#
#   corvane_library(name SOURCES ... [DEPS ...])     static library of one folder
#   corvane_executable(name SOURCES ... [DEPS ...])
#   corvane_test(name SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s])
#   corvane_benchmark(name SOURCES ... [DEPS ...])
#
# Agent code and unit tests get the sanitizers of the test build. Code that is
# loaded into the proxy must not: an instrumented plug-in cannot be dlopen'ed
# into an uninstrumented traffic_server. Plug-in code therefore uses
# corvane_plugin_library(), which builds a second, uninstrumented variant
# named <name>_pic for the plug-in modules, and corvane_plugin_module().

set(CORVANE_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
set(CORVANE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

function(corvane_defaults target)
  target_compile_options(${target} PRIVATE ${CORVANE_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  if(CORVANE_SANITIZE)
    target_compile_options(${target} PRIVATE ${CORVANE_SANITIZER_FLAGS})
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()

# protoc's generated sources are not ours to check, and instrumenting them
# triples their compile time (they are the largest files of the build).
function(corvane_uninstrumented_generated_sources)
  if(NOT CORVANE_SANITIZE)
    return()
  endif()
  foreach(src IN LISTS ARGN)
    if(src MATCHES "\\.pb\\.cc$")
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS "-fno-sanitize=all")
    endif()
  endforeach()
endfunction()

function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  corvane_defaults(${name})
  corvane_uninstrumented_generated_sources(${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

function(corvane_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  corvane_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
endfunction()

function(corvane_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  corvane_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  corvane_use_test_pch(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()

function(corvane_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# Plug-in side: <name> (instrumented in the test build, for unit tests) and
# <name>_pic (never instrumented, optimised, for the modules the proxy loads).
function(corvane_plugin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PIC_DEPS" ${ARGN})
  corvane_library(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  add_library(${name}_pic STATIC ${ARG_SOURCES})
  target_compile_options(${name}_pic PRIVATE ${CORVANE_WARNINGS} -O2)
  target_include_directories(${name}_pic PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  if(NOT ARG_PIC_DEPS)
    set(ARG_PIC_DEPS ${ARG_DEPS})
  endif()
  target_link_libraries(${name}_pic PUBLIC ${ARG_PIC_DEPS} Threads::Threads)
endfunction()

# A shared object loaded by traffic_server. The TS* symbols come from the
# executable at load time, so no --no-undefined; libtscppapi needs an rpath
# because the executable's RUNPATH does not apply to a dlopen'ed module's needs.
function(corvane_plugin_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
    BUILD_RPATH "${TS_LIBDIR};$ORIGIN" INSTALL_RPATH "${TS_LIBDIR};$ORIGIN")
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS} -O2)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ${TSCPPAPI_LIBRARY} Threads::Threads)
endfunction()
