#!/usr/bin/env python3
"""Real-firmware RAM-disk checks of the EFI test application under OVMF x64
(TCG). The application reports the size and CRC-32 of the RAM disk it
loaded; this runner compares them with the files it handed over.

  loadfile2: QEMU's -kernel starts the application and -initrd serves a file
             through the firmware's load-file-2 protocol;
  files:     a FAT volume made with mtools holds the application and three
             files; the shell's startup.nsh starts it with "initrd=" options
             naming them, and they must arrive concatenated in order.

Usage: run_ramdisk.py MODE QEMU APP.efi WORKDIR"""
import os
import random
import shutil
import struct
import subprocess
import sys
import zlib

CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
PASS_CODE = (0x10 << 1) | 1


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


def run(cmd, serial):
    try:
        rc = subprocess.run(cmd, timeout=240).returncode
    except subprocess.TimeoutExpired:
        rc = None
    out = open(serial, "rb").read() if os.path.exists(serial) else b""
    return rc, out


def mtools(*args):
    subprocess.run(args, check=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))


def main():
    mode, qemu, app, work = sys.argv[1:5]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    shutil.copy(VARS, os.path.join(work, "vars.fd"))
    serial = os.path.join(work, "serial.txt")
    cmd = [qemu, "-machine", "q35", "-accel", "tcg", "-m", "256", "-display", "none", "-no-reboot",
           "-drive", "if=pflash,format=raw,readonly=on,file=" + CODE,
           "-drive", "if=pflash,format=raw,file=" + os.path.join(work, "vars.fd"),
           "-net", "none", "-serial", "file:" + serial, "-monitor", "none",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    if mode == "loadfile2":
        expected_data = data(3 * 1024 * 1024 + 123, 1)
        kernel = os.path.join(work, "efi_app.efi")
        initrd = os.path.join(work, "initrd.img")
        open(kernel, "wb").write(with_boot_header(open(app, "rb").read()))
        open(initrd, "wb").write(expected_data)
        cmd += ["-kernel", kernel, "-initrd", initrd]
        road = b"EFI stub: Loaded initrd from OLVEK_EFI_INITRD_MEDIA_GUID device path\r\n"
        other = b"Loaded initrd from command line option"
    elif mode == "files":
        # Sizes that cross page and 1 MiB read boundaries, one byte alone.
        files = [("A.IMG", data(5000, 2)), ("BOOT/B.IMG", data(1024 * 1024 + 4097, 3)), ("BOOT/C.IMG", data(1, 4))]
        expected_data = b"".join(d for _, d in files)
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
        # A leading separator, forward slashes and a backslash path.
        open(script, "wb").write(b"fs0:\r\n\\APP.EFI quiet initrd=\\A.IMG initrd=/BOOT/B.IMG initrd=BOOT\\C.IMG\r\n")
        mtools("mcopy", "-i", disk, app, "::/APP.EFI")
        mtools("mcopy", "-i", disk, script, "::/startup.nsh")
        cmd += ["-drive", "format=raw,file=" + disk]
        road = b"EFI stub: Loaded initrd from command line option\r\n"
        other = b"Loaded initrd from OLVEK_EFI_INITRD_MEDIA_GUID device path"
    else:
        raise SystemExit("unknown mode " + mode)

    rc, out = run(cmd, serial)
    report = b"EFI stub: efi-app: ramdisk: %d bytes crc32 %08x table yes\r\n" % (
        len(expected_data), zlib.crc32(expected_data))
    failures = []
    if rc != PASS_CODE:
        failures.append("emulator ended with %r, not the application's pass code" % rc)
    pos = 0
    for e in [road, report, b"efi-app: PASS\r\n"]:
        at = out.find(e, pos)
        if at < 0:
            failures.append("missing (in order): %r" % e)
        else:
            pos = at + len(e)
    if other in out:
        failures.append("the other road was taken: %r" % other)
    lines = [l for l in out.split(b"\n") if b"efi-app" in l or b"EFI stub" in l]
    sys.stdout.write(b"\n".join(lines).decode("latin-1") + "\n")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
