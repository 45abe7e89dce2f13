#!/usr/bin/env python3
"""binutils writes the application as PE32+ (or PE32) but marks it "relocations
stripped" and leaves the base-relocation directory empty, so firmware would
only load it at its image base. The code needs no fix-ups; this clears the
characteristic and points the directory at the one empty block in .reloc,
so that the firmware may place the image anywhere. Usage: pe_fixup.py FILE"""
import struct
import sys

RELOCS_STRIPPED = 0x0001
BASE_RELOCATION_DIRECTORY = 5


def main():
    path = sys.argv[1]
    b = bytearray(open(path, "rb").read())
    pe = struct.unpack_from("<I", b, 0x3C)[0]
    if b[pe:pe + 4] != b"PE\0\0":
        sys.exit("not a PE file")
    coff = pe + 4
    sections = struct.unpack_from("<H", b, coff + 2)[0]
    optional_size = struct.unpack_from("<H", b, coff + 16)[0]
    characteristics = struct.unpack_from("<H", b, coff + 18)[0]
    struct.pack_into("<H", b, coff + 18, characteristics & ~RELOCS_STRIPPED)
    optional = coff + 20
    # Data directories start at offset 112 of the PE32+ optional header, 96
    # of the PE32 one.
    directories = {0x20B: 112, 0x10B: 96}.get(struct.unpack_from("<H", b, optional)[0])
    if directories is None:
        sys.exit("not PE32+ or PE32")
    table = optional + optional_size
    for i in range(sections):
        s = table + 40 * i
        if bytes(b[s:s + 8]).rstrip(b"\0") == b".reloc":
            rva = struct.unpack_from("<I", b, s + 12)[0]
            struct.pack_into("<II", b, optional + directories + 8 * BASE_RELOCATION_DIRECTORY, rva, 12)
            break
    else:
        sys.exit("no .reloc section")
    open(path, "wb").write(b)


if __name__ == "__main__":
    main()
