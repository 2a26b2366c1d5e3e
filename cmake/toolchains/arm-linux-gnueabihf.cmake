# 32-bit ARM Linux (Debian's g++-arm-linux-gnueabihf). The programs built with
# it run on this machine under qemu-arm from qemu-user, which CMake uses as
# the emulator for tests and for build steps that run a built tool.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(TORVA_ARM_SYSROOT /usr/arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

find_program(TORVA_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${TORVA_QEMU_ARM};-L;${TORVA_ARM_SYSROOT}")

# The C library lives in the cross sysroot; libraries of the target from
# Debian's multiarch packages (e.g. libmnl-dev:armhf) in /usr/lib/arm-linux-gnueabihf.
set(CMAKE_FIND_ROOT_PATH ${TORVA_ARM_SYSROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
