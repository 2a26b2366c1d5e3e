# qemu's lm3s6965evb (Stellaris LM3S6965: Cortex-M3, Thumb-2, 256 KB of flash
# executed in place, 64 KB of SRAM): what the board adds to the shared board
# code (board_port.h lists it).
set(TORVA_BOARD_SOURCES ${CMAKE_CURRENT_LIST_DIR}/start.S ${CMAKE_CURRENT_LIST_DIR}/cpu.cpp
                        ${CMAKE_CURRENT_LIST_DIR}/irq.cpp)
set(TORVA_BOARD_DRIVER_SOURCES ${CMAKE_CURRENT_LIST_DIR}/stellaris_enet.cpp)
set(TORVA_BOARD_LD ${CMAKE_CURRENT_LIST_DIR}/board.ld)
# An M-profile processor has no ARM state.
set(TORVA_BOARD_ARM_CODE OFF)
