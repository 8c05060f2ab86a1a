# Cross build for 64-bit Arm Linux (Raspberry Pi OS 64-bit, Debian 12 arm64) with Debian's
# aarch64-linux-gnu compilers. The tests run under qemu-user (cmake/ArmTests.cmake).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ZEL_DEB_ARCH arm64)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/ArmToolchain.cmake)
