/* The board image in the device's 256 KB of RAM at address 0 (qemu's
 * versatilepb has more; the image uses only this much): the vector table,
 * code and constants, data, the stacks of the processor modes, and the
 * platform heap in all the rest. Nothing else allocates memory: newlib's
 * _sbrk always fails, and its malloc names go to the platform heap. */
ENTRY(_start)

MEMORY
{
  RAM (rwx) : ORIGIN = 0x00000000, LENGTH = 256K
}

IRQ_STACK = 512;      /* the interrupt handlers only count and set flags */
FAULT_STACK = 256;    /* undefined instruction and aborts: the panic report */
BOOT_STACK = 2048;    /* static constructors and the boot until the kernel runs */

SECTIONS
{
  .text : {
    KEEP(*(.vectors))
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
  } > RAM

  /* Nothing writes the constants: a socket write hands bytes in this range
   * (the built-in files) to lwIP by reference instead of copying them. */
  .rodata : ALIGN(4) {
    __rodata_start = .;
    *(.rodata .rodata.*)
    __rodata_end = .;
  } > RAM
  .ARM.exidx : ALIGN(4) { *(.ARM.exidx .ARM.exidx.* .gnu.linkonce.armexidx.*) } > RAM

  .init_array : ALIGN(4) {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > RAM

  __data_load = ALIGN(8);
  .data : AT(__data_load) ALIGN(8) {
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(8);
    __data_end = .;
  } > RAM

  .bss (NOLOAD) : ALIGN(8) {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    __bss_end = .;
  } > RAM

  .stacks (NOLOAD) : ALIGN(8) {
    . += IRQ_STACK;  __irq_stack_top = .;
    . += FAULT_STACK; __fault_stack_top = .;
    . += BOOT_STACK; __boot_stack_top = .;
  } > RAM

  /* The platform heap: from here to the end of RAM. */
  __heap_start = ALIGN(8);
  __heap_end = ORIGIN(RAM) + LENGTH(RAM);
  __ram_end = __heap_end;
  ASSERT(__heap_end - __heap_start >= 64K, "the image leaves less than 64 KB of RAM for the heap")
}
