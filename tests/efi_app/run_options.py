#!/usr/bin/env python3
"""Stub-option and Secure Boot checks of the EFI test application under
OVMF x64 (TCG).

  cmdline:   a FAT volume made with mtools holds the application and a UTF-16
             startup.nsh; the shell starts the application with arguments
             (quotes, non-ASCII, a character outside the BMP), and the command
             line the application reports (in hex) must be the UTF-8 of the
             load options the shell passed, and the options read from it what
             those words ask for.
  secboot:   the Secure Boot firmware with a copy of Debian's variable store
             that enrolls its test keys; the application, signed with the
             test key, must read Secure Boot as in force, and as off while
             it has set the shim's state variable volatile (not when it is
             non-volatile).
  setupmode: the same firmware with the plain variable store (no keys): off.

Usage: run_options.py MODE QEMU APP.efi WORKDIR"""
import os
import re
import shutil
import subprocess
import sys

from run_ovmf import CODE, KEYS, OVMF, VARS, mtools, report_serial

PASS_CODE = (0x10 << 1) | 1

# The words after the application's path; the shell hands its whole command
# line over as the load options.
ARGUMENTS = ('nokaslr "quoted words" efi=nochunk,debug video=efifb:1024x768-bgr'
             ' caf\u00e9 \u20ac \U0001F600 -- noinitrd')
# What the stub makes of them: nokaslr and nochunk set (noinitrd comes after
# "--"), threshold 10, a resolution request 1024x768 blue-green-red.
OPTIONS_LINE = b"EFI stub: efi-app: options: flags 100100 threshold 10 video 2 1024 768 1 0\r\n"


def fat_volume(work, files):
    disk = os.path.join(work, "disk.img")
    with open(disk, "wb") as f:
        f.truncate(16 * 1024 * 1024)
    mtools("mformat", "-i", disk, "-v", "OPTIONS", "::")
    for name, path in files:
        mtools("mcopy", "-i", disk, path, "::/" + name)
    return disk


def sign(app, work):
    """Signs with Debian's test key (its documented passphrase "snakeoil";
    sbsign cannot take one, so the key is unlocked into the work folder)."""
    key = os.path.join(work, "test-key.pem")
    subprocess.run(["openssl", "pkey", "-in", KEYS + ".key", "-passin", "pass:snakeoil", "-out", key], check=True)
    signed = os.path.join(work, "app-signed.efi")
    subprocess.run(["sbsign", "--key", key, "--cert", KEYS + ".pem", "--output", signed, app],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return signed


def reported_command_line(out):
    hexes = re.findall(rb"efi-app: options: cmdline hex ([0-9a-f]*)\r\n", out)
    return bytes.fromhex(b"".join(hexes).decode()) if hexes else None


def main():
    mode, qemu, app, work = sys.argv[1:5]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    serial = os.path.join(work, "serial.txt")
    machine = ["-machine", "q35", "-accel", "tcg", "-m", "256"]
    code, variables = CODE, VARS
    expected = []
    if mode == "cmdline":
        script = os.path.join(work, "startup.nsh")
        line = "\\APP.EFI " + ARGUMENTS
        # The shell reads UTF-16 scripts that begin with a byte-order mark.
        open(script, "wb").write(("\ufefffs0:\r\n" + line + "\r\n").encode("utf-16-le"))
        disk = fat_volume(work, [("APP.EFI", app), ("startup.nsh", script)])
        drive = ["-drive", "format=raw,file=" + disk]
        want = line.encode("utf-8")
        expected = [b"EFI stub: efi-app: options: load options %d bytes, command line %d bytes, size %d\r\n" % (
            2 * (len(line.encode("utf-16-le")) // 2 + 1), len(want), len(want) + 1), OPTIONS_LINE,
            b"EFI stub: efi-app: secure boot state 2\r\n"]
    elif mode in ("secboot", "setupmode"):
        code = os.path.join(OVMF, "OVMF_CODE_4M.secboot.fd")
        variables = os.path.join(OVMF, "OVMF_VARS_4M.snakeoil.fd") if mode == "secboot" else VARS
        machine = ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on",
                   "-accel", "tcg", "-m", "256"]
        esp = os.path.join(work, "esp", "EFI", "BOOT")
        os.makedirs(esp)
        shutil.copy(sign(app, work), os.path.join(esp, "BOOTX64.EFI"))
        drive = ["-drive", "format=raw,file=fat:rw:" + os.path.join(work, "esp")]
        want = None
        if mode == "secboot":
            # Then the shim's variable set by the application: volatile, it
            # turns the state off; non-volatile, it does not count.
            expected = [b"EFI stub: UEFI Secure Boot is enabled.\r\n", b"EFI stub: efi-app: secure boot state 3\r\n",
                        b"EFI stub: efi-app: shim state 1: volatile 2, non-volatile 3\r\n"]
        else:
            expected = [b"EFI stub: efi-app: secure boot state 2\r\n"]
    else:
        raise SystemExit("unknown mode " + mode)
    # The firmware writes its variables: each run gets its own copy.
    shutil.copy(variables, os.path.join(work, "vars.fd"))
    cmd = [qemu] + machine + ["-display", "none", "-no-reboot",
           "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + code,
           "-drive", "if=pflash,format=raw,unit=1,file=" + os.path.join(work, "vars.fd")] + drive + [
           "-net", "none", "-serial", "file:" + serial, "-monitor", "none",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-device", "virtio-rng-pci"]
    try:
        rc = subprocess.run(cmd, timeout=240).returncode
    except subprocess.TimeoutExpired:
        rc = None
    out = open(serial, "rb").read() if os.path.exists(serial) else b""

    failures = []
    if rc != PASS_CODE:
        failures.append("emulator ended with %r, not the application's pass code" % rc)
    pos = 0
    for e in expected + [b"efi-app: memory overwrite request: absent\r\n", b"efi-app: PASS\r\n"]:
        at = out.find(e, pos)
        if at < 0:
            failures.append("missing (in order): %r" % e)
        else:
            pos = at + len(e)
    if want is not None:
        got = reported_command_line(out)
        if got != want:
            failures.append("command line %r, expected %r" % (got, want))
    if mode != "secboot" and b"Secure Boot is enabled" in out:
        failures.append("Secure Boot reported in force")
    return report_serial(out, failures)


if __name__ == "__main__":
    sys.exit(main())
