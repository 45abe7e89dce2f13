#!/usr/bin/env python3
"""Times boots of a bootimage under QEMU (TCG): from QEMU's start to the
probe kernel's pass (QEMU's exit through isa-debug-exit), RUNS times one
after the other, and prints each time and the median.

Roads:
  bios  QEMU's -kernel loader under SeaBIOS (the 16-bit setup program)
  uefi  OVMF x64 with QEMU's -kernel (the EFI stub's PE entry)

usage: boot_time.py bios|uefi BOOTIMAGE [RUNS] [-- KERNEL COMMAND LINE]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
EXIT_PASS = 33
LIMIT = 300


def boot(road, image, cmdline, work):
    serial = os.path.join(work, "serial.txt")
    cmd = ["qemu-system-x86_64", "-accel", "tcg", "-m", "512", "-display", "none", "-no-reboot",
           "-serial", "file:" + serial, "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", image, "-append", cmdline]
    if road == "bios":
        cmd += ["-machine", "pc"]
    else:
        vars_file = os.path.join(work, "vars.fd")
        with open(OVMF_VARS, "rb") as src, open(vars_file, "wb") as dst:
            dst.write(src.read())
        cmd += ["-machine", "q35", "-cpu", "max", "-net", "none",
                "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + OVMF_CODE,
                "-drive", "if=pflash,format=raw,unit=1,file=" + vars_file]
    start = time.monotonic()
    status = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=LIMIT).returncode
    elapsed = time.monotonic() - start
    if status != EXIT_PASS or "probe.result=pass" not in open(serial, errors="replace").read():
        sys.exit("no pass from the probe kernel (QEMU status %d)" % status)
    return elapsed


def main(argv):
    args, cmdline = argv[1:], "earlyprintk=serial,ttyS0,115200"
    if "--" in args:
        cmdline = " ".join(args[args.index("--") + 1:])
        args = args[:args.index("--")]
    if len(args) not in (2, 3) or args[0] not in ("bios", "uefi"):
        print(__doc__, file=sys.stderr)
        return 2
    road, image = args[0], args[1]
    runs = int(args[2]) if len(args) == 3 else 5
    with tempfile.TemporaryDirectory() as work:
        times = [boot(road, image, cmdline, work) for _ in range(runs)]
    print("%s %s: %s; median %.2f s" % (road, os.path.basename(image), ", ".join("%.2f" % t for t in times),
                                        statistics.median(times)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
