#!/usr/bin/env python3
"""The screen description of the EFI test application against what QEMU
shows, under OVMF x64 (TCG). The shell's startup.nsh starts the
application with a "video=efifb:" resolution and the word that makes it
wait for this runner. For each description the application reports on the
serial port (the firmware's mode, then the requested one) the runner takes
a screenshot through the monitor (QMP screendump, PPM), checks its size and
the application's pattern at the places the description alone predicts
(base, line length and pixel layout decide where each colour lands), and
sends a key through the monitor. Then the mode list must appear and end
after a key.

Usage: run_graphics.py QEMU APP.efi WORKDIR"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time

from run_ovmf import firmware_command, mtools, report_serial

PASS_CODE = (0x10 << 1) | 1
REQUEST = (1024, 768)
DEADLINE = 240

# The application's palette and grid (8 by 8 cells, colour index column + row).
PALETTE = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (0, 0, 0), (255, 255, 0), (0, 255, 255),
           (128, 64, 192)]
REPORT = re.compile(rb"efi-app: graphics (\d): kind 0x70 (\d+)x(\d+) depth (\d+) line (\d+) size (\d+) "
                    rb"base (0x[0-9a-f]+) caps 0x1 layout (\d+)/(\d+) (\d+)/(\d+) (\d+)/(\d+) (\d+)/(\d+) pages 1\r\n")


class Monitor:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        for _ in range(200):
            try:
                self.sock.connect(path)
                break
            except OSError:
                time.sleep(0.05)
        self.buffer = b""
        self.receive()  # greeting
        self.command("qmp_capabilities")

    def receive(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("monitor closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, **arguments):
        message = {"execute": name}
        if arguments:
            message["arguments"] = arguments
        self.sock.sendall(json.dumps(message).encode() + b"\n")
        while True:
            answer = self.receive()
            if "return" in answer:
                return answer["return"]
            if "error" in answer:
                raise RuntimeError("%s: %s" % (name, answer["error"]))


def read_ppm(path):
    data = open(path, "rb").read()
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    pos += 1
    if fields[0] != b"P6" or fields[3] != b"255":
        raise RuntimeError("not an 8-bit PPM")
    return int(fields[1]), int(fields[2]), data[pos:]


def check_screen(ppm, report, failures):
    """The screenshot shows the grid at the cells the description predicts."""
    step, width, height = int(report[0]), int(report[1]), int(report[2])
    w, h, pixels = read_ppm(ppm)
    if (w, h) != (width, height):
        failures.append("step %d: QEMU shows %dx%d, the description says %dx%d" % (step, w, h, width, height))
        return
    wrong = 0
    for row in range(8):
        for col in range(8):
            # The middle of each cell, and a point near its far corner.
            for fx, fy in ((0.5, 0.5), (0.9, 0.9)):
                x, y = int((col + fx) * width / 8), int((row + fy) * height / 8)
                expected = PALETTE[(col + row) % 8]
                got = tuple(pixels[(y * w + x) * 3:(y * w + x) * 3 + 3])
                if any(abs(a - b) > 8 for a, b in zip(got, expected)):
                    if wrong < 5:
                        failures.append("step %d: pixel (%d,%d) is %r, expected %r" % (step, x, y, got, expected))
                    wrong += 1
    if wrong:
        failures.append("step %d: %d of 128 sampled pixels wrong" % (step, wrong))
    # The last pixel of the last line: the description's height and line
    # length reach the bottom-right corner.
    got = tuple(pixels[(h * w - 1) * 3:h * w * 3])
    if got != PALETTE[14 % 8]:
        failures.append("step %d: bottom-right pixel is %r" % (step, got))


def main():
    qemu, app, work = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    disk = os.path.join(work, "disk.img")
    with open(disk, "wb") as f:
        f.truncate(8 * 1024 * 1024)
    mtools("mformat", "-i", disk, "-v", "GRAPHICS", "::")
    script = os.path.join(work, "startup.nsh")
    open(script, "wb").write(b"fs0:\r\n\\APP.EFI video=efifb:%dx%d efi-app-screenshots\r\n" % REQUEST)
    mtools("mcopy", "-i", disk, app, "::/APP.EFI")
    mtools("mcopy", "-i", disk, script, "::/startup.nsh")
    serial = os.path.join(work, "serial.txt")
    qmp = os.path.join(work, "qmp.sock")
    cmd = firmware_command(qemu, work, serial) + [
        "-vga", "std", "-drive", "format=raw,file=" + disk, "-qmp", "unix:%s,server=on,wait=off" % qmp]
    proc = subprocess.Popen(cmd)
    failures = []
    reports = []
    start = time.time()

    def output():
        return open(serial, "rb").read() if os.path.exists(serial) else b""

    def wait_for(pattern, after):
        """A regular-expression match, or the (start, end) of a literal."""
        while time.time() - start < DEADLINE:
            text = output()
            if isinstance(pattern, bytes):
                at = text.find(pattern, after)
                if at >= 0:
                    return at, at + len(pattern)
            else:
                found = pattern.search(text, after)
                if found:
                    return found
            if proc.poll() is not None:
                return None
            time.sleep(0.2)
        return None

    def press_key(monitor):
        monitor.command("send-key", keys=[{"type": "qcode", "data": "spc"}])

    try:
        monitor = Monitor(qmp)
        pos = 0
        for step in (1, 2):
            found = wait_for(REPORT, pos)
            if not found:
                failures.append("no description for step %d" % step)
                break
            report = found.groups()
            reports.append(report)
            pos = found.end()
            if not wait_for(b"efi-app: graphics: waiting for a key\r\n", pos):
                failures.append("step %d: the application does not wait" % step)
                break
            ppm = os.path.join(work, "screen%d.ppm" % step)
            monitor.command("screendump", filename=ppm)
            check_screen(ppm, report, failures)
            press_key(monitor)
        if len(reports) == 2:
            first, second = (int(reports[0][1]), int(reports[0][2])), (int(reports[1][1]), int(reports[1][2]))
            if second != REQUEST:
                failures.append("the requested mode gave %r, not %r" % (second, REQUEST))
            if first == REQUEST:
                failures.append("the firmware's own mode is already the requested one: the test shows nothing")
            prompt = wait_for(b"Press any key to continue (or wait 10 seconds)\r\n", pos)
            if prompt:
                press_key(monitor)
                if not wait_for(b"EFI stub: efi-app: graphics: list done\r\n", prompt[1]):
                    failures.append("the list did not end")
            else:
                failures.append("no mode list")
        rc = proc.wait(timeout=max(1, DEADLINE - (time.time() - start)))
    except (subprocess.TimeoutExpired, RuntimeError, OSError) as e:
        failures.append("runner: %s" % e)
        proc.kill()
        rc = proc.wait()
    out = output()
    if rc != PASS_CODE:
        failures.append("emulator ended with %r, not the application's pass code" % rc)
    listing = re.findall(rb"Mode +\d+ [* ][- ]: Resolution \d+x\d+-\w*\r\n", out)
    if not re.search(rb"\nAvailable graphics modes are 0-(\d+)\r\n  \* = current mode\r\n  - = unusable mode\r\n", out):
        failures.append("no list header and legend")
    elif not listing or b"EFI stub: Mode" in out or b"EFI stub: Available" in out:
        failures.append("mode lines missing or prefixed")
    return report_serial(out, failures, (b"efi-app", b"EFI stub", b"Mode "))


if __name__ == "__main__":
    sys.exit(main())
