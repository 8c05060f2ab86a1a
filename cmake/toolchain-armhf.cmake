# Cross build for 32-bit Arm Linux (Raspberry Pi OS 32-bit, Debian 12 armhf) with Debian's
# arm-linux-gnueabihf compilers: ARMv7 with hard float, the Pi 2 and later and the Zero 2 W. The Pi 1
# and the Pi Zero (ARMv6) cannot run it. The tests run under qemu-user (cmake/ArmTests.cmake).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(ZEL_DEB_ARCH armhf)
# The Pi 2's core, the oldest the package is for. No -L: qemu then takes the loader and the C library
# of the installed libc6:armhf, which libgcrypt20:armhf and the others beside it need. With
# -L /usr/arm-linux-gnueabihf it takes the cross compilers' own, older loader, and the mix crashes.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu cortex-a7)
include(${CMAKE_CURRENT_LIST_DIR}/ArmToolchain.cmake)
