# The board image for qemu's versatilepb (ARM926EJ-S running ARMv4T Thumb
# code): Debian's gcc-arm-none-eabi with newlib-nano, the footprint's target
# flags, linked with the board's own start-up code and linker script
# (platform/board/). Configure with -DTORVA_BOARD=ON.
include(${CMAKE_CURRENT_LIST_DIR}/arm-none-eabi.cmake)

set(CMAKE_ASM_FLAGS_INIT "-mcpu=arm7tdmi")
