/* The board image on the LM3S6965: the vector table, code, constants and
 * the .data load image in the 256 KB of flash at 0, executed in place; .data,
 * .bss, the stacks and the platform heap in the 64 KB of SRAM. Nothing else
 * allocates memory: newlib's _sbrk always fails, and its malloc names go to
 * the platform heap. */
ENTRY(torva_reset)

MEMORY
{
  FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 256K
  SRAM (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}

/* Every exception handler on the main stack: interrupts at one priority do
 * not nest, so the deepest is one interrupt under a fault's panic report
 * (the hardware stacks the interrupted code's registers on the stack it
 * ran on, a thread's own). */
HANDLER_STACK = 512;
/* Static constructors and the boot until the kernel runs: 480 bytes at
 * most measured (with --credentials-file), the fill's mark at reset. */
BOOT_STACK = 1024;
HEAP_FLOOR = 32K;

SECTIONS
{
  .text : {
    KEEP(*(.vectors))
    *(.text .text.*)
  } > FLASH

  /* Nothing writes the constants: a socket write hands bytes in this range
   * (the built-in files) to lwIP by reference instead of copying them. */
  .rodata : ALIGN(4) {
    __rodata_start = .;
    *(.rodata .rodata.*)
    __rodata_end = .;
  } > FLASH
  .ARM.exidx : ALIGN(4) { *(.ARM.exidx .ARM.exidx.* .gnu.linkonce.armexidx.*) } > FLASH

  .init_array : ALIGN(4) {
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > FLASH

  .data : ALIGN(8) {
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(8);
    __data_end = .;
  } > SRAM AT > FLASH
  __data_load = LOADADDR(.data);

  .bss (NOLOAD) : ALIGN(8) {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(8);
    __bss_end = .;
  } > SRAM

  /* The main stack's top is the vector table's first word. */
  .stacks (NOLOAD) : ALIGN(8) {
    __handler_stack_bottom = .;
    . += HANDLER_STACK; __handler_stack_top = .;
    __boot_stack_bottom = .;
    . += BOOT_STACK; __boot_stack_top = .;
  } > SRAM

  /* The platform heap: from here to the end of SRAM. */
  __heap_start = ALIGN(8);
  __heap_end = ORIGIN(SRAM) + LENGTH(SRAM);
  __ram_end = __heap_end;
  ASSERT(__heap_end - __heap_start >= HEAP_FLOOR, "the image leaves less than 32 KB of SRAM for the heap")
}
