# What the Arm Linux cross builds share (cmake/toolchain-aarch64.cmake, cmake/toolchain-armhf.cmake),
# read at the end of the target's own toolchain file. The target's file sets:
#   CMAKE_SYSTEM_PROCESSOR, CMAKE_LIBRARY_ARCHITECTURE  the GNU triplet of Debian's cross compilers
#   ZEL_DEB_ARCH                                        the Debian architecture (arm64, armhf)
#   CMAKE_CROSSCOMPILING_EMULATOR                       the qemu-user command the tests run under
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${CMAKE_LIBRARY_ARCHITECTURE}-gcc)
set(CMAKE_CXX_COMPILER ${CMAKE_LIBRARY_ARCHITECTURE}-g++)

# The target's run-time libraries and GoogleTest are installed beside the native ones (multiarch), so
# the machine's own root holds them; the development files of libgcrypt and libgpg-error cannot be,
# and scripts/arm-sysroot unpacks them into the build tree instead.
if(NOT ZEL_ARM_DEV)
  set(ZEL_ARM_DEV "${CMAKE_BINARY_DIR}/${ZEL_DEB_ARCH}-dev" CACHE PATH
      "The unpacked ${ZEL_DEB_ARCH} libgcrypt and libgpg-error development files (scripts/arm-sysroot)")
endif()
# try_compile reads the toolchain file again in a folder of its own: it gets the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZEL_ARM_DEV)
if(NOT EXISTS "${ZEL_ARM_DEV}/.complete")
  execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/../scripts/arm-sysroot" ${ZEL_DEB_ARCH} "${ZEL_ARM_DEV}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "The ${ZEL_DEB_ARCH} development files are missing from ${ZEL_ARM_DEV} "
                        "(scripts/arm-sysroot said why above)")
  endif()
endif()

# pkg-config sees the target's .pc files alone, with their paths moved into the unpacked tree.
set(ENV{PKG_CONFIG_LIBDIR} "${ZEL_ARM_DEV}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ZEL_ARM_DEV}")
set(ENV{PKG_CONFIG_PATH} "")
# gpg-error.h sits in the architecture's folder, which gpg-error.pc does not name.
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${ZEL_ARM_DEV}/usr/include/${CMAKE_LIBRARY_ARCHITECTURE}")
