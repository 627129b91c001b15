/* i.MX 8M Mini Cortex-M4: code in TCML, data and stack in TCMU. */
ENTRY(Reset_Handler)

MEMORY
{
  m_interrupts (RX) : ORIGIN = 0x1FFE0000, LENGTH = 0x00000240
  m_text       (RX) : ORIGIN = 0x1FFE0240, LENGTH = 0x0001FDC0
  m_data       (RW) : ORIGIN = 0x20000000, LENGTH = 0x00020000
}

STACK_SIZE = 0x1000;

SECTIONS
{
  .isr_vector :
  {
    . = ALIGN(4);
    KEEP(*(.isr_vector))
    . = ALIGN(4);
  } > m_interrupts

  .resource_table :
  {
    . = ALIGN(8);
    KEEP(*(.resource_table))
    . = ALIGN(8);
  } > m_text

  .text :
  {
    . = ALIGN(4);
    *(.text)
    *(.text*)
    *(.rodata)
    *(.rodata*)
    KEEP(*(.init))
    KEEP(*(.fini))
    . = ALIGN(4);
  } > m_text

  .ARM.exidx :
  {
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
  } > m_text

  _sidata = LOADADDR(.data);

  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data)
    *(.data*)
    . = ALIGN(4);
    _edata = .;
  } > m_data AT > m_text

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    _sbss = .;
    *(.bss)
    *(.bss*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
  } > m_data

  .stack (NOLOAD) :
  {
    . = ALIGN(8);
    . += STACK_SIZE;
    . = ALIGN(8);
    _estack = .;
  } > m_data

  /DISCARD/ : { *(.ARM.attributes.discard) }
}
