# A board image: Debian's gcc-arm-none-eabi with newlib-nano, the footprint's
# target flags for the board's processor, linked with the board's own
# start-up code and linker script (platform/board/NAME/). Configure with
# -DTORVA_BOARD=ON [-DTORVA_BOARD_NAME=versatilepb|lm3s6965]:
#   versatilepb  qemu's ARM926EJ-S board, running ARMv4T Thumb code
#   lm3s6965     the Stellaris LM3S6965 microcontroller (Cortex-M3, Thumb-2)
if(NOT TORVA_BOARD_NAME)
  set(TORVA_BOARD_NAME versatilepb)
endif()
if(TORVA_BOARD_NAME STREQUAL "lm3s6965")
  set(TORVA_ARM_CPU cortex-m3)
elseif(TORVA_BOARD_NAME STREQUAL "versatilepb")
  set(TORVA_ARM_CPU arm7tdmi)
else()
  message(FATAL_ERROR "TORVA_BOARD_NAME: no board '${TORVA_BOARD_NAME}' (versatilepb, lm3s6965)")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TORVA_BOARD_NAME)
include(${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi.cmake)

set(CMAKE_ASM_FLAGS_INIT "-mcpu=${TORVA_ARM_CPU}")
