# qemu's versatilepb (ARM926EJ-S, ARMv4T Thumb code): what the board adds to
# the shared board code (board_port.h lists it).
set(TORVA_BOARD_SOURCES ${CMAKE_CURRENT_LIST_DIR}/start.S ${CMAKE_CURRENT_LIST_DIR}/cpu.cpp
                        ${CMAKE_CURRENT_LIST_DIR}/irq.cpp)
set(TORVA_BOARD_DRIVER_SOURCES ${CMAKE_CURRENT_LIST_DIR}/smc91c111.cpp)
set(TORVA_BOARD_LD ${CMAKE_CURRENT_LIST_DIR}/board.ld)
# The processor has an ARM state: the request path's copies, compares, the
# checksums and the sequence-number hash take about half the instructions
# there (the units say why).
set(TORVA_BOARD_ARM_CODE ON)
