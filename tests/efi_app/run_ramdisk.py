#!/usr/bin/env python3
"""Real-firmware RAM-disk checks of the EFI test application under OVMF x64
(TCG). The application reports the size and CRC-32 of the RAM disk it
loaded; this runner compares them with the files it handed over.

  loadfile2: QEMU's -kernel starts the application and -initrd serves a file
             through the firmware's load-file-2 protocol;
  loadfile2_tpm: the same with a software TPM: the RAM disk is measured;
  files:     a FAT volume made with mtools holds the application and three
             files; the shell's startup.nsh starts it with "initrd=" options
             naming them, and they must arrive concatenated in order;
  files_missing: one of the named files is not on the volume: the loader's
             messages, and the application's failure.

Usage: run_ramdisk.py MODE QEMU APP.efi WORKDIR"""
import os
import random
import shutil
import struct
import subprocess
import sys
import zlib

from run_ovmf import check_serial, firmware_command, mtools, run_emulator, start_swtpm


def data(size, seed):
    return random.Random(seed).randbytes(size)


def with_boot_header(pe):
    """The application with a boot-protocol signature, which QEMU's -kernel
    wants before it takes an -initrd: "HdrS" at 0x202 with version 2.02
    and one setup sector. The PE headers move from their place to 0x230, out
    of the way of the fields QEMU writes (0x1F1-0x22F)."""
    pe = bytearray(pe)
    old = struct.unpack_from("<I", pe, 0x3C)[0]
    sections, = struct.unpack_from("<H", pe, old + 6)
    optional, = struct.unpack_from("<H", pe, old + 20)
    length = 4 + 20 + optional + 40 * sections
    size_of_headers, = struct.unpack_from("<I", pe, old + 24 + 60)
    new = 0x230
    if new + length > size_of_headers:
        raise SystemExit("PE headers do not fit after the boot-protocol fields")
    headers = bytes(pe[old:old + length])
    pe[old:old + length] = bytes(length)
    pe[new:new + length] = headers
    struct.pack_into("<I", pe, 0x3C, new)
    pe[0x1F1] = 1                      # setup sectors after the first
    pe[0x202:0x206] = b"HdrS"
    struct.pack_into("<H", pe, 0x206, 0x0202)
    return bytes(pe)


def fat_volume(work, app, files, options):
    """A FAT image made with mtools: the application, the files and a
    startup.nsh that starts the application with options."""
    disk = os.path.join(work, "disk.img")
    with open(disk, "wb") as f:
        f.truncate(16 * 1024 * 1024)
    mtools("mformat", "-i", disk, "-v", "RAMDISK", "::")
    mtools("mmd", "-i", disk, "::/BOOT")
    for name, contents in files:
        path = os.path.join(work, name.replace("/", "_"))
        open(path, "wb").write(contents)
        mtools("mcopy", "-i", disk, path, "::/" + name)
    script = os.path.join(work, "startup.nsh")
    open(script, "wb").write(b"fs0:\r\n\\APP.EFI " + options + b"\r\n")
    mtools("mcopy", "-i", disk, app, "::/APP.EFI")
    mtools("mcopy", "-i", disk, script, "::/startup.nsh")
    return disk


def main():
    mode, qemu, app, work = sys.argv[1:5]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    serial = os.path.join(work, "serial.txt")
    cmd = firmware_command(qemu, work, serial)
    swtpm = None
    measured = []
    if mode in ("loadfile2", "loadfile2_tpm"):
        expected_data = data(3 * 1024 * 1024 + 123, 1)
        kernel = os.path.join(work, "efi_app.efi")
        initrd = os.path.join(work, "initrd.img")
        open(kernel, "wb").write(with_boot_header(open(app, "rb").read()))
        open(initrd, "wb").write(expected_data)
        cmd += ["-kernel", kernel, "-initrd", initrd]
        road = b"EFI stub: Loaded initrd from OLVEK_EFI_INITRD_MEDIA_GUID device path\r\n"
        other = b"Loaded initrd from command line option"
        if mode == "loadfile2_tpm":
            swtpm, args = start_swtpm(work)
            cmd += args
            measured = [b"EFI stub: Measured initrd data into PCR 9\r\n"]
    elif mode in ("files", "files_missing"):
        # Sizes that cross page and 1 MiB read boundaries, one byte alone.
        files = [("A.IMG", data(5000, 2)), ("BOOT/B.IMG", data(1024 * 1024 + 4097, 3)), ("BOOT/C.IMG", data(1, 4))]
        expected_data = b"".join(d for _, d in files)
        # A leading separator, forward slashes and a backslash path.
        options = b"quiet initrd=\\A.IMG initrd=/BOOT/B.IMG initrd=BOOT\\C.IMG"
        if mode == "files_missing":
            options = b"initrd=\\A.IMG initrd=\\NOPE.IMG"
        cmd += ["-drive", "format=raw,file=" + fat_volume(work, app, files, options)]
        road = b"EFI stub: Loaded initrd from command line option\r\n"
        other = b"Loaded initrd from OLVEK_EFI_INITRD_MEDIA_GUID device path"
    else:
        raise SystemExit("unknown mode " + mode)

    rc, out = run_emulator(cmd, serial, swtpm)
    if mode == "files_missing":
        missing = b"0x800000000000000e"
        return check_serial(rc, out, [b"EFI stub: ERROR: Failed to open file: NOPE.IMG\r\n",
                                      b"EFI stub: ERROR: Failed to load initrd: " + missing + b"\r\n",
                                      b"EFI stub: ERROR: efi-app: ramdisk: failed " + missing + b"\r\n",
                                      b"efi-app: FAIL\r\n"], [road, other, b"efi-app: PASS"], passing=False)
    report = b"EFI stub: efi-app: ramdisk: %d bytes crc32 %08x table yes\r\n" % (
        len(expected_data), zlib.crc32(expected_data))
    # Files and RAM disks without a TPM are never measured.
    absent = [other, b"efi-app: FAIL"] + ([] if measured else [b"Measured initrd"])
    return check_serial(rc, out, [road] + measured + [report, b"efi-app: PASS\r\n"], absent)


if __name__ == "__main__":
    sys.exit(main())
