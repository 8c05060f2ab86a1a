# fast_float, header-only, from Debian's libfast-float-dev: the target zel_fast_float. The headers are
# the same for every architecture, so the cross builds take the machine's own. The MinGW compiler does
# not search /usr/include, and must not (glibc's headers are there): the build tree gets a folder that
# holds fast_float/ alone, a link to the found one.
find_path(ZEL_FAST_FLOAT_DIR fast_float/fast_float.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          DOC "The folder that holds fast_float/fast_float.h (Debian: libfast-float-dev)")
if(NOT ZEL_FAST_FLOAT_DIR)
  message(FATAL_ERROR "fast_float/fast_float.h not found: install libfast-float-dev, or set ZEL_FAST_FLOAT_DIR")
endif()
set(zel_fast_float_include "${CMAKE_BINARY_DIR}/fast-float-include")
file(MAKE_DIRECTORY "${zel_fast_float_include}")
file(CREATE_LINK "${ZEL_FAST_FLOAT_DIR}/fast_float" "${zel_fast_float_include}/fast_float" SYMBOLIC)
add_library(zel_fast_float INTERFACE)
target_include_directories(zel_fast_float SYSTEM INTERFACE "${zel_fast_float_include}")
