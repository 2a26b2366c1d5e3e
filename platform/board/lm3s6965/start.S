@ Start-up of the board image on the Cortex-M3: the vector table at address
@ 0 (flash), the reset (.data from flash, .bss zeroed, the boot on the
@ process stack), the faults' entries and the context switch in PendSV.
@ Threads run in thread mode on the process stack (PSP); every handler runs
@ on the main stack (MSP), whose top is the table's first word.

        .syntax unified
        .thumb

        .equ VECTORS_EXTERNAL, 43       @ lines 0 to 42: the Ethernet MAC's is the last
        .equ STACK_FILL, 0xA5A5A5A5

        .section .vectors, "a", %progbits
        .global torva_vectors
torva_vectors:
        .word   __handler_stack_top
        .word   torva_reset
        .word   fault_nmi
        .word   fault_hard
        .word   fault_memory
        .word   fault_bus
        .word   fault_usage
        .word   0, 0, 0, 0              @ reserved
        .word   fault_svcall
        .word   fault_debug
        .word   0                       @ reserved
        .word   torva_pendsv
        .word   board_systick
        .rept   VECTORS_EXTERNAL
        .word   board_irq_dispatch      @ it reads the line from IPSR
        .endr

        .text
        .global torva_reset
        .type   torva_reset, %function
torva_reset:
        cpsid   i                       @ until TickStart unmasks
        @ Memory management, bus and usage faults on their own vectors, not
        @ escalated to a hard fault (SHCSR's enable bits).
        ldr     r0, =0xE000ED24
        ldr     r1, [r0]
        orr     r1, r1, #0x70000
        str     r1, [r0]
        @ .data from its load image in flash, .bss to zero.
        ldr     r0, =__data_load
        ldr     r1, =__data_start
        ldr     r2, =__data_end
1:      cmp     r1, r2
        itt     lo
        ldrlo   r3, [r0], #4
        strlo   r3, [r1], #4
        blo     1b
        ldr     r1, =__bss_start
        ldr     r2, =__bss_end
        movs    r3, #0
2:      cmp     r1, r2
        itt     lo
        strlo   r3, [r1], #4
        blo     2b
        @ The handler stack and the boot stack filled, so their deepest use
        @ can be read off (the reset itself uses no stack).
        ldr     r1, =__handler_stack_bottom
        ldr     r2, =__boot_stack_top
        ldr     r3, =STACK_FILL
3:      cmp     r1, r2
        itt     lo
        strlo   r3, [r1], #4
        blo     3b
        @ The boot on the process stack, as every thread later.
        ldr     r0, =__boot_stack_top
        msr     psp, r0
        movs    r0, #2                  @ CONTROL.SPSEL: thread mode on PSP
        msr     control, r0
        isb
        bl      board_start             @ static constructors, then the kernel
        b       .                       @ board_start does not return

@ PendSV, the lowest priority, so it only ever preempts thread code:
@ arch::ContextSwitch left the two contexts in torva_switch: where to store
@ the running one's stack pointer, then the one to resume. The hardware stacked r0-r3, r12, lr, pc and xPSR on the PSP;
@ r4-r11 go below them, and the resumed context's come off its own stack.
        .global torva_pendsv
        .type   torva_pendsv, %function
torva_pendsv:
        mrs     r0, psp
        stmdb   r0!, {r4-r11}
        ldr     r3, =torva_switch
        ldr     r1, [r3]                @ save
        ldr     r2, [r3, #4]            @ load
        str     r0, [r1]
        ldmia   r2!, {r4-r11}
        msr     psp, r2
        mvn     lr, #2                  @ EXC_RETURN 0xFFFFFFFD: thread mode, PSP
        bx      lr

@ Every fault ends in board_fault(kind, pc): the faulting instruction's
@ address from the frame the hardware stacked, on the stack EXC_RETURN
@ names (bit 2: the PSP).
        .type   fault_nmi, %function
fault_nmi:
        movs    r0, #1
        b       fault
        .type   fault_hard, %function
fault_hard:
        movs    r0, #2
        b       fault
        .type   fault_memory, %function
fault_memory:
        movs    r0, #3
        b       fault
        .type   fault_bus, %function
fault_bus:
        movs    r0, #4
        b       fault
        .type   fault_usage, %function
fault_usage:
        movs    r0, #5
        b       fault
        .type   fault_svcall, %function
fault_svcall:
        movs    r0, #6
        b       fault
        .type   fault_debug, %function
fault_debug:
        movs    r0, #7
fault:
        tst     lr, #4
        ite     eq
        mrseq   r1, msp
        mrsne   r1, psp
        ldr     r1, [r1, #24]           @ the stacked pc
        b       board_fault

        .section .note.GNU-stack, "", %progbits
