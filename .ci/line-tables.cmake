# CI's builds with debug information (cmake -C): line tables only (-g1)
# instead of full debug information. Backtraces, sanitizer reports and
# gdb's "where" keep file and line; local variables and types are left out,
# and the compile and the links of some 300 test programs get cheaper.
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG" CACHE STRING "")
set(CMAKE_C_FLAGS_DEBUG "-g1" CACHE STRING "")
set(CMAKE_CXX_FLAGS_DEBUG "-g1" CACHE STRING "")
