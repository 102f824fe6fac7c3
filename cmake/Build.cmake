# Compile speed of the test build and compiler-cache reuse across checkouts.
#
# The sanitizer build compiles at -Og with line tables only (-g1): enough for
# symbolised stack traces, and the optimiser's passes that keep the code
# debuggable only. On sanitizer-instrumented code -O1 costs about 60 % more
# compile time than -Og (measured on the agent's libraries: 19 s against
# 12 s for a typical file) for test programs that mostly wait on sockets and
# child processes. Plug-in code that the proxy loads keeps its own -O2
# (corvane_plugin_library / corvane_plugin_module).
if(CORVANE_SANITIZE)
  foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-Og -g1 -DNDEBUG")
    set(CMAKE_${lang}_FLAGS_DEBUG "-O0 -g1")
  endforeach()
endif()

# GCC collects its own garbage whenever its heap has grown by 30 % (at least
# 4 MB by default); the large template-heavy files of this project spend 8 %
# of their time there. Letting the heap grow fourfold before a collection
# trades about 200 MB more per compiler process for 5-15 % less compile time.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:--param=ggc-min-expand=400;--param=ggc-min-heapsize=1048576>")
endif()

# Debug information names files relative to the checkout, so the same commit
# built in two folders gives the same objects and ccache hits across them
# (the cache's base folder is the checkout, see the launcher below).
add_compile_options(
  "-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=."
  "-fdebug-prefix-map=${CMAKE_BINARY_DIR}=build")

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # base_dir makes absolute paths inside the checkout relative before hashing;
  # hash_dir off keeps the working folder (absolute) out of the hash. The
  # environment is set here rather than by the caller so any build command
  # (make, cmake --build, an IDE) gets the same cache keys.
  set(corvane_ccache_launcher /usr/bin/env
    "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}" CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${corvane_ccache_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${corvane_ccache_launcher})
endif()
