# GoogleTest built from the sources of Debian's libgtest-dev with this build's compiler and C++ library,
# for the builds that Debian's prebuilt GoogleTest does not fit (MinGW-w64; clang with libc++), so that
# the tests' find_package(GTest) finds the targets GTest::gtest and GTest::gtest_main. Included as the
# project starts (CMAKE_PROJECT_zel-io_INCLUDE).
set(ZEL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for the tests")
if(NOT TARGET gtest)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ZEL_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # GoogleTest 1.11 and later name these themselves.
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
  # Found before any Find module or package search: the targets above are the package.
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config.cmake "set(GTest_FOUND TRUE)\n")
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config-version.cmake
       "set(PACKAGE_VERSION_COMPATIBLE TRUE)\nset(PACKAGE_VERSION_EXACT FALSE)\n")
endif()
