/* Code, read-only data, data (zero-initialised data stored, so the PE file
   needs no uninitialised section) and the empty base-relocation block,
   page-aligned as PE sections. */
ENTRY(loader_main)
SECTIONS {
  . = 0x1000;
  .text : { *(.text .text.*) }
  . = ALIGN(4096);
  .rdata : { *(.rodata .rodata.*) }
  . = ALIGN(4096);
  .data : { *(.data .data.*) *(.bss .bss.*) *(COMMON) *(.got .got.plt) }
  . = ALIGN(4096);
  .reloc : { KEEP(*(.base_relocation_block)) }
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.interp) *(.rel.dyn) *(.rela.dyn) }
}
