@ Start-up of the board image: the vector table at address 0, the stacks of
@ the processor modes, .data and .bss, then board_start() (startup.cpp), and
@ the few machine operations Thumb-1 code cannot do itself (CPSR access,
@ wait for interrupt). All of it runs in ARM state; the firmware is Thumb and
@ the linker adds the interworking veneers.

        .syntax unified
        .arm

        .equ MODE_IRQ, 0x12
        .equ MODE_SVC, 0x13
        .equ MODE_ABT, 0x17
        .equ MODE_UND, 0x1B
        .equ NO_IRQ_FIQ, 0xC0

        @ The ARM926's exception vectors: each loads its handler's address.
        .section .vectors, "ax", %progbits
        .global _start
_start:
        ldr     pc, vector_reset
        ldr     pc, vector_undefined
        ldr     pc, vector_swi
        ldr     pc, vector_prefetch
        ldr     pc, vector_data
        nop                             @ reserved
        ldr     pc, vector_irq
        ldr     pc, vector_fiq
vector_reset:     .word reset
vector_undefined: .word fault_undefined
vector_swi:       .word fault_swi
vector_prefetch:  .word fault_prefetch
vector_data:      .word fault_data
vector_irq:       .word irq_entry
vector_fiq:       .word fault_fiq

        .text
reset:
        @ One stack per mode that takes exceptions, interrupts masked; the
        @ boot code then runs in SVC mode, as every thread does later.
        msr     cpsr_c, #(MODE_IRQ | NO_IRQ_FIQ)
        ldr     sp, =__irq_stack_top
        msr     cpsr_c, #(MODE_ABT | NO_IRQ_FIQ)
        ldr     sp, =__fault_stack_top
        msr     cpsr_c, #(MODE_UND | NO_IRQ_FIQ)
        ldr     sp, =__fault_stack_top
        msr     cpsr_c, #(MODE_SVC | NO_IRQ_FIQ)
        ldr     sp, =__boot_stack_top

        @ .data from its load address (the same one when qemu loads the ELF
        @ into RAM: then nothing moves), .bss to zero.
        ldr     r0, =__data_load
        ldr     r1, =__data_start
        ldr     r2, =__data_end
        cmp     r0, r1
        beq     2f
1:      cmp     r1, r2
        ldrlo   r3, [r0], #4
        strlo   r3, [r1], #4
        blo     1b
2:      ldr     r1, =__bss_start
        ldr     r2, =__bss_end
        mov     r3, #0
3:      cmp     r1, r2
        strlo   r3, [r1], #4
        blo     3b

        ldr     r0, =board_start        @ static constructors, then the kernel
        mov     lr, pc
        bx      r0
        b       .                       @ board_start does not return

        @ An interrupt: the handlers run on the IRQ stack and only count or
        @ set flags, so the interrupted thread goes on where it was.
irq_entry:
        sub     lr, lr, #4
        stmfd   sp!, {r0-r3, r12, lr}
        ldr     r0, =board_irq_dispatch
        mov     lr, pc
        bx      r0
        ldmfd   sp!, {r0-r3, r12, pc}^

        @ Every other exception is a fault: board_fault(kind, address).
fault_undefined:
        mov     r0, #1
        sub     r1, lr, #4
        b       fault
fault_swi:
        mov     r0, #2
        sub     r1, lr, #4
        b       fault
fault_prefetch:
        mov     r0, #3
        sub     r1, lr, #4
        b       fault
fault_data:
        mov     r0, #4
        sub     r1, lr, #8
        b       fault
fault_fiq:
        mov     r0, #5
        mov     r1, lr
fault:
        ldr     r2, =board_fault
        bx      r2

@ uint32_t torva_interrupts_off(void): masks IRQs, returns the old CPSR.
        .global torva_interrupts_off
        .type   torva_interrupts_off, %function
torva_interrupts_off:
        mrs     r0, cpsr
        orr     r1, r0, #0x80
        msr     cpsr_c, r1
        bx      lr

@ void torva_interrupts_restore(uint32_t cpsr): puts the I bit back.
        .global torva_interrupts_restore
        .type   torva_interrupts_restore, %function
torva_interrupts_restore:
        mrs     r1, cpsr
        bic     r1, r1, #0x80
        and     r0, r0, #0x80
        orr     r1, r1, r0
        msr     cpsr_c, r1
        bx      lr

@ uint32_t torva_cpsr(void)
        .global torva_cpsr
        .type   torva_cpsr, %function
torva_cpsr:
        mrs     r0, cpsr
        bx      lr

@ void torva_wait_for_interrupt(void): the ARM926's wait-for-interrupt.
@ Called with IRQs masked, it still wakes on a pending interrupt, which is
@ taken once the caller unmasks.
        .global torva_wait_for_interrupt
        .type   torva_wait_for_interrupt, %function
torva_wait_for_interrupt:
        mov     r0, #0
        mcr     p15, 0, r0, c7, c0, 4
        bx      lr

@ void torva_switch(void** save, void* load): pushes the callee-saved
@ registers and the return address, stores the stack pointer in *save, takes
@ `load` as the stack pointer and pops the same frame from it.
        .global torva_switch
        .type   torva_switch, %function
torva_switch:
        stmfd   sp!, {r4-r11, lr}
        str     sp, [r0]
        mov     sp, r1
        ldmfd   sp!, {r4-r11, lr}
        bx      lr

        .section .note.GNU-stack, "", %progbits
