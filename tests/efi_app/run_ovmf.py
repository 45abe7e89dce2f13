#!/usr/bin/env python3
"""Runs the EFI test application under OVMF x64 (TCG) from a FAT drive and
checks what it reports on the serial port: the stub's log lines in their
exact form, then the application's verdict after the exit from boot
services. With "tpm" a software TPM (swtpm) is attached and the measured
event's digest is checked against our own SHA-256 of the data. With
"cpu-max" the processor has LA57, and the application switches to 5-level
paging after the exit.
Usage: run_ovmf.py QEMU APP.efi WORKDIR [tpm] [cpu-max]"""
import hashlib
import os
import shutil
import subprocess
import sys
import time

# The build names the folders (BOOT_OVMF_DIR, BOOT_OVMF_KEY_DIR); Debian's by default.
OVMF = os.environ.get("BOOT_OVMF_DIR", "/usr/share/OVMF")
KEYS = os.path.join(os.environ.get("BOOT_OVMF_KEY_DIR", "/usr/share/ovmf"), "PkKek-1-snakeoil")
CODE = os.path.join(OVMF, "OVMF_CODE_4M.fd")
VARS = os.path.join(OVMF, "OVMF_VARS_4M.fd")

EXPECTED = [
    b"EFI stub: efi-app: log 42 text 0xff    07|z   |\r\n",
    b"EFI stub: ERROR: efi-app: error line\r\n",
    b"efi-app: continued\r\n",
    b"efi-app: plain ",
    # 300 letters cut to the buffer's 255 characters.
    b"EFI stub: " + (b"abcdefghijklmnopqrstuvwxyz" * 12)[:255] + b"[Message truncated]\r\n",
    b"EFI stub: efi-app: pages below 0x3fffffff: yes\r\n",
    b"EFI stub: efi-app: random bytes: yes\r\n",
    # No earlier seed: 32 fresh bytes, then those merged behind 32 more.
    b"EFI stub: efi-app: random seed table: 32 bytes, 64 after the merge: yes\r\n",
    b"EFI stub: efi-app: random slots: yes\r\n",
    "TPM",
    # This firmware has no memory-attribute protocol: the DXE services,
    # which first map the range no-execute, as a strict policy would.
    b"EFI stub: efi-app: executable range through the DXE services\r\n",
    b"EFI stub: efi-app: range mapped no-execute first: yes\r\n",
    b"EFI stub: efi-app: executable range: yes\r\n",
    "TRAMPOLINE",
    b"EFI stub: efi-app: leaving boot services\r\n",
    b"efi-app: after exit: ",
    "SWITCH",
    b"efi-app: PASS\r\n",
]
# Continuation and unlevelled lines go out without the prefix.
ABSENT = [b"hidden at the default threshold", b"efi-app: FAIL", b"EFI stub: efi-app: continued",
          b"EFI stub: efi-app: plain"]


MEASURED = b"efi-app measured data"
# PCR 9 from zero, extended by the RAM-disk event's data and then by the
# first five bytes as the load-options event.
PCR9 = hashlib.sha256(b"\0" * 32 + hashlib.sha256(MEASURED).digest()).digest()
PCR9 = hashlib.sha256(PCR9 + hashlib.sha256(MEASURED[:5]).digest()).hexdigest()
TPM_LINES = [b"EFI stub: efi-app: tpm log format 2, ",
             b"EFI stub: efi-app: tpm event digest " + hashlib.sha256(MEASURED).hexdigest().encode() + b"\r\n",
             b"EFI stub: efi-app: tpm second copy: final events hold the new event: yes\r\n",
             b"EFI stub: efi-app: tpm pcr 9 " + PCR9.encode() + b"\r\n"]
NO_TPM_LINES = [b"EFI stub: efi-app: tpm: none, table: no\r\n"]
# The default processor has no LA57: no trampoline, no switch.
PAGING_LINES = {
    False: {"TRAMPOLINE": [b"EFI stub: efi-app: 5-level trampoline: none\r\n"],
            "SWITCH": [b"efi-app: paging after the switch: 4 levels, unchanged\r\n"]},
    True: {"TRAMPOLINE": [b"EFI stub: efi-app: 5-level trampoline: prepared\r\n"],
           "SWITCH": [b"efi-app: paging after the switch: 5 levels, top entry 0 names the firmware's table: yes, "
                      b"identity kept: yes\r\n"]},
}


def start_swtpm(work):
    state = os.path.join(work, "tpm")
    os.makedirs(state)
    sock = os.path.join(work, "swtpm.sock")
    proc = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + state,
                             "--ctrl", "type=unixio,path=" + sock, "--terminate"])
    for _ in range(100):
        if os.path.exists(sock):
            break
        time.sleep(0.05)
    return proc, ["-chardev", "socket,id=chrtpm,path=" + sock, "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                  "-device", "tpm-tis,tpmdev=tpm0"]


def firmware_command(qemu, work, serial):
    """QEMU with OVMF x64, a fresh variable store in work, the serial port
    into serial and the devices every check of the application expects."""
    shutil.copy(VARS, os.path.join(work, "vars.fd"))
    return [qemu, "-machine", "q35", "-accel", "tcg", "-m", "256", "-display", "none", "-no-reboot",
            "-drive", "if=pflash,format=raw,readonly=on,file=" + CODE,
            "-drive", "if=pflash,format=raw,file=" + os.path.join(work, "vars.fd"),
            "-net", "none", "-serial", "file:" + serial, "-monitor", "none",
            "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
            "-device", "virtio-rng-pci"]


def run_emulator(cmd, serial, swtpm=None):
    """The emulator's exit code (None after the time-out) and the serial output."""
    try:
        rc = subprocess.run(cmd, timeout=240).returncode
    except subprocess.TimeoutExpired:
        rc = None
    finally:
        if swtpm:
            try:
                swtpm.wait(timeout=10)
            except subprocess.TimeoutExpired:
                swtpm.kill()
    return rc, open(serial, "rb").read() if os.path.exists(serial) else b""


def check_serial(rc, out, expected, absent, passing=True):
    """The pass code (or, when not passing, the fail code), the expected
    lines in order and none of the absent ones; prints the application's
    lines and the failures, returns 0 or 1."""
    failures = []
    if rc != ((0x10 if passing else 0x11) << 1) | 1:
        failures.append("emulator ended with %r, not the application's %s code" % (rc, "pass" if passing else "fail"))
    pos = 0
    for e in expected:
        at = out.find(e, pos)
        if at < 0:
            failures.append("missing (in order): %r" % e)
        else:
            pos = at + len(e)
    for a in absent:
        if a in out:
            failures.append("unexpected: %r" % a)
    return report_serial(out, failures)


def report_serial(out, failures, markers=(b"efi-app", b"EFI stub")):
    """Prints the serial lines holding one of the markers and the failures;
    returns 0 or 1."""
    lines = [l for l in out.split(b"\n") if any(m in l for m in markers)]
    sys.stdout.write(b"\n".join(lines).decode("latin-1") + "\n")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


def mtools(*args):
    subprocess.run(args, check=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))


def main():
    qemu, app, work = sys.argv[1:4]
    tpm = "tpm" in sys.argv[4:]
    cpu_max = "cpu-max" in sys.argv[4:]
    shutil.rmtree(work, ignore_errors=True)
    boot = os.path.join(work, "esp", "EFI", "BOOT")
    os.makedirs(boot)
    shutil.copy(app, os.path.join(boot, "BOOTX64.EFI"))
    serial = os.path.join(work, "serial.txt")
    cmd = firmware_command(qemu, work, serial) + ["-drive", "format=raw,file=fat:rw:" + os.path.join(work, "esp")]
    if cpu_max:
        cmd += ["-cpu", "max"]
    swtpm = None
    if tpm:
        swtpm, args = start_swtpm(work)
        cmd += args
    rc, out = run_emulator(cmd, serial, swtpm)
    expected = []
    for e in EXPECTED:
        if e == "TPM":
            expected += TPM_LINES if tpm else NO_TPM_LINES
        elif e in PAGING_LINES[cpu_max]:
            expected += PAGING_LINES[cpu_max][e]
        else:
            expected.append(e)
    return check_serial(rc, out, expected, ABSENT)


if __name__ == "__main__":
    sys.exit(main())
