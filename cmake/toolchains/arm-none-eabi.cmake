# Bare-metal ARM target (Debian's gcc-arm-none-eabi with newlib), used to
# measure the firmware's code size: ARM7TDMI, or the processor TORVA_ARM_CPU
# names (cortex-m3). Only compiling is meaningful here; the board images
# (arm-none-eabi-board.cmake) link with a board's start-up code.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_SIZE arm-none-eabi-size)

# A bare-metal compiler cannot link a test program without a board's start-up
# code and linker script.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

if(NOT TORVA_ARM_CPU)
  set(TORVA_ARM_CPU arm7tdmi)
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TORVA_ARM_CPU)
set(TORVA_TARGET_FLAGS "-mcpu=${TORVA_ARM_CPU} -mthumb -Os -ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "${TORVA_TARGET_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${TORVA_TARGET_FLAGS} -fno-exceptions -fno-rtti")
# -Os is the measured setting: keep the build types from adding their own.
set(CMAKE_C_FLAGS_RELEASE_INIT "")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "")

set(CMAKE_FIND_ROOT_PATH /usr/lib/arm-none-eabi)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
