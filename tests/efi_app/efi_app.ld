/* The application's link: code, read-only data, data (with the
   zero-initialised data stored, so the PE file needs no uninitialised
   section) and an empty base-relocation block, page-aligned as PE
   sections. The code needs no fix-ups: it addresses everything
   PC-relative. */
ENTRY(efi_app_main)
SECTIONS {
  . = 0x1000;
  .text : { *(.text .text.*) }
  . = ALIGN(4096);
  .rdata : { *(.rodata .rodata.*) }
  . = ALIGN(4096);
  .data : { *(.data.early) *(.data .data.*) *(.bss .bss.*) *(COMMON) }
  . = ALIGN(4096);
  .reloc : { KEEP(*(.reloc)) }
  /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.interp) }
}
