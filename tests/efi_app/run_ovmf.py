#!/usr/bin/env python3
"""Runs the EFI test application under OVMF x64 (TCG) from a FAT drive and
checks what it reports on the serial port: the stub's log lines in their
exact form, then the application's verdict after the exit from boot
services. Usage: run_ovmf.py QEMU APP.efi WORKDIR"""
import os
import shutil
import subprocess
import sys

CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"

EXPECTED = [
    b"EFI stub: efi-app: log 42 text 0xff    07|z   |\r\n",
    b"EFI stub: ERROR: efi-app: error line\r\n",
    b"efi-app: continued\r\n",
    b"efi-app: plain ",
    # 300 letters cut to the buffer's 255 characters.
    b"EFI stub: " + (b"abcdefghijklmnopqrstuvwxyz" * 12)[:255] + b"[Message truncated]\r\n",
    b"EFI stub: efi-app: pages below 0x3fffffff: yes\r\n",
    b"EFI stub: efi-app: leaving boot services\r\n",
    b"efi-app: after exit: ",
    b"efi-app: PASS\r\n",
]
# Continuation and unlevelled lines go out without the prefix.
ABSENT = [b"hidden at the default threshold", b"efi-app: FAIL", b"EFI stub: efi-app: continued",
          b"EFI stub: efi-app: plain"]


def main():
    qemu, app, work = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    boot = os.path.join(work, "esp", "EFI", "BOOT")
    os.makedirs(boot)
    shutil.copy(app, os.path.join(boot, "BOOTX64.EFI"))
    shutil.copy(VARS, os.path.join(work, "vars.fd"))
    serial = os.path.join(work, "serial.txt")
    cmd = [qemu, "-machine", "q35", "-accel", "tcg", "-m", "256", "-display", "none", "-no-reboot",
           "-drive", "if=pflash,format=raw,readonly=on,file=" + CODE,
           "-drive", "if=pflash,format=raw,file=" + os.path.join(work, "vars.fd"),
           "-drive", "format=raw,file=fat:rw:" + os.path.join(work, "esp"),
           "-net", "none", "-serial", "file:" + serial, "-monitor", "none",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    try:
        rc = subprocess.run(cmd, timeout=240).returncode
    except subprocess.TimeoutExpired:
        rc = None
    out = open(serial, "rb").read() if os.path.exists(serial) else b""
    failures = []
    if rc != (0x10 << 1) | 1:
        failures.append("emulator ended with %r, not the application's pass code" % rc)
    pos = 0
    for e in EXPECTED:
        at = out.find(e, pos)
        if at < 0:
            failures.append("missing (in order): %r" % e)
        else:
            pos = at + len(e)
    for a in ABSENT:
        if a in out:
            failures.append("unexpected: %r" % a)
    lines = [l for l in out.split(b"\n") if b"efi-app" in l or b"EFI stub" in l]
    sys.stdout.write(b"\n".join(lines).decode("latin-1") + "\n")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
