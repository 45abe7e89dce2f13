#!/usr/bin/env python3
"""Boots bootimage the BIOS way (QEMU's -kernel loader under SeaBIOS, TCG
only) and checks what the setup program did: its serial output, and the boot
parameter page it built. When the image boots on to the probe kernel, the
page is the one the probe kernel reports (and its verdict must be pass);
while the 32-bit entry only halts, the page is read through QEMU's monitor
there. One case per invocation; exit status 0 on success."""

import argparse
import os
import random
import socket
import struct
import subprocess
import sys
import time


def elf32_symbol(path, name):
    data = open(path, "rb").read()
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
    for i in range(shnum):
        sh = shoff + i * shentsize
        sh_type, = struct.unpack_from("<I", data, sh + 4)
        if sh_type != 2:
            continue
        offset, size, link = struct.unpack_from("<III", data, sh + 0x10)
        strtab, = struct.unpack_from("<I", data, shoff + link * shentsize + 0x10)
        for s in range(offset, offset + size, 16):
            name_at, value = struct.unpack_from("<II", data, s)
            end = data.index(b"\0", strtab + name_at)
            if data[strtab + name_at:end].decode() == name:
                return value
    raise SystemExit(f"no symbol {name} in {path}")


class Machine:
    def __init__(self, args, extra, append, workdir):
        self.serial = os.path.join(workdir, "serial.txt")
        self.monitor_path = os.path.join(workdir, "monitor.sock")
        for p in (self.serial, self.monitor_path):
            if os.path.exists(p):
                os.unlink(p)
        cmd = [args.qemu, "-machine", "pc,accel=tcg", "-kernel", args.image, "-append", append,
               "-serial", "file:" + self.serial, "-display", "none", "-no-reboot",
               "-monitor", "unix:" + self.monitor_path + ",server,nowait",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"] + extra
        self.started = time.monotonic()
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 10
        while not os.path.exists(self.monitor_path):
            if time.time() > deadline or self.proc.poll() is not None:
                raise SystemExit("QEMU did not start: " + self.proc.stderr.read().decode())
            time.sleep(0.05)
        self.mon = socket.socket(socket.AF_UNIX)
        # The file appears when QEMU binds the socket, a little before it
        # listens: until then a connection is refused.
        while True:
            try:
                self.mon.connect(self.monitor_path)
                break
            except ConnectionRefusedError:
                if time.time() > deadline or self.proc.poll() is not None:
                    raise SystemExit("QEMU's monitor refused the connection")
                time.sleep(0.05)
        self.mon.settimeout(5)
        self._read_prompt()

    def _read_prompt(self):
        out = b""
        while not out.endswith(b"(qemu) "):
            chunk = self.mon.recv(65536)
            if not chunk:
                raise OSError("monitor closed")
            out += chunk
        return out.decode(errors="replace")

    def command(self, line):
        self.mon.sendall(line.encode() + b"\n")
        return self._read_prompt()

    def serial_text(self):
        try:
            return open(self.serial, "rb").read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_serial(self, text, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.serial_text():
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        return text in self.serial_text()

    def finished_page(self, page, timeout):
        """The boot parameter page once the setup program is done: from the
        probe kernel's report, or from memory while the image halts in its
        32-bit entry."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            text = self.serial_text()
            if "probe.result=" in text:
                try:
                    self.proc.wait(10)
                except subprocess.TimeoutExpired:
                    pass
                text = self.serial_text()
                if "probe.result=pass" not in text:
                    fail("the probe kernel does not report pass", self)
                for line in text.splitlines():
                    if line.startswith("page.bytes="):
                        return bytes.fromhex(line.split("=", 1)[1].strip())
                fail("the probe kernel reported no page", self)
            if self.proc.poll() is not None:
                fail(f"QEMU ended (status {self.proc.returncode}) without a verdict", self)
            try:
                regs = self.command("info registers")
                if ("HLT=1" in regs and "CS =0010" in regs and "probe.start" not in text
                        and self.read(page + 0x202, 4) == b"HdrS"):
                    return self.read(page, 4096)
            except OSError:
                pass
            time.sleep(0.2)
        fail("the setup program did not finish", self)

    def read(self, address, length):
        out = self.command(f"xp /{length}xb {address:#x}")
        values = []
        for line in out.splitlines():
            if ":" in line and line.strip().startswith("0"):
                values += [int(v, 16) for v in line.split(":", 1)[1].split()]
        return bytes(values[:length])

    def stop(self):
        try:
            if self.proc.poll() is None:
                self.command("quit")
        except OSError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def fail(message, machine=None):
    if machine:
        sys.stderr.write("serial output:\n" + machine.serial_text() + "\n")
        machine.stop()
    raise SystemExit("FAIL: " + message)


def page_of(machine, args):
    # QEMU's loader puts the setup part at segment 0x1000 (linear 0x10000).
    return 0x10000 + elf32_symbol(args.setup_elf, "_ZN4boot7rm_pageE")


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def case_console(args, work):
    m = Machine(args, ["-m", "256"], "earlyprintk=serial,ttyS0,115200 debug", work)
    if not m.wait_serial("Probing EDD (edd=off to disable)... ok", args.timeout):
        fail("no setup output on the serial line", m)
    if not m.serial_text().startswith("early console in setup code\r\n"):
        fail("the debug notice is not the first line", m)
    page = m.finished_page(page_of(m, args), args.timeout)
    if page[0x202:0x206] != b"HdrS":
        fail("no page", m)
    m.stop()


def case_memory(args, work):
    for mib in (256, 1024):
        m = Machine(args, ["-m", str(mib)], "quiet", work)
        page = m.finished_page(page_of(m, args), args.timeout)
        count = page[0x1E8]
        if not 2 <= count <= 128:
            fail(f"memory map count {count}", m)
        entries = [struct.unpack_from("<QQI", page, 0x2D0 + 20 * i) for i in range(count)]
        usable_top = max(a + l for a, l, t in entries if t == 1)
        # Usable RAM ends within the last MiB below -m (the firmware keeps
        # its tables at the very top).
        if not (mib << 20) - (1 << 20) <= usable_top <= (mib << 20):
            fail(f"-m {mib}: usable memory ends at {usable_top:#x}: {entries}", m)
        # E801: KiB above 1 MiB, to the usable top (the firmware's own
        # tables may come off the top).
        alt = u32(page, 0x1E0)
        if not (mib - 2) * 1024 <= alt <= (mib - 1) * 1024 or alt != (usable_top >> 10) - 1024:
            fail(f"-m {mib}: E801 size {alt:#x} KiB, usable top {usable_top:#x}", m)
        # 88h: the same in 16 bits, which the BIOS caps.
        ext = u16(page, 0x002)
        if ext != min(alt, 0xFFFF) and ext != min(alt, 0xFC00):
            fail(f"-m {mib}: function 88h size {ext:#x} KiB", m)
        m.stop()


def case_loader_fields(args, work):
    line = "console=ttyS0 the.loader.fields=1"
    initrd = os.path.join(work, "initrd.img")
    with open(initrd, "wb") as f:
        f.write(os.urandom(12345))
    m = Machine(args, ["-m", "256", "-initrd", initrd], line, work)
    page = m.finished_page(page_of(m, args), args.timeout)
    if page[0x210] == 0:
        fail("loader_id not set", m)
    if not page[0x211] & 0x80:
        fail("QEMU's loader sets the heap flag", m)
    cmdline = u32(page, 0x228)
    reported = [l.split("=", 1)[1] for l in m.serial_text().splitlines() if l.startswith("page.cmdline=")]
    text = reported[0].encode() + b"\0" if reported else m.read(cmdline, len(line) + 1)
    if text != line.encode() + b"\0":
        fail(f"command line at {cmdline:#x} reads {text!r}", m)
    if u32(page, 0x21C) != 12345 or u32(page, 0x218) == 0:
        fail("ramdisk fields", m)
    if page[0x1F1] != 0x27 or page[0x202:0x206] != b"HdrS":
        fail("header copy", m)
    m.stop()


def case_disks(args, work):
    rng = random.Random(os.getpid())
    signatures = [rng.randrange(1, 1 << 32) for _ in range(3)]
    drives = []
    for i, sig in enumerate(signatures):
        path = os.path.join(work, f"disk{i}.img")
        sector = bytearray(512)
        struct.pack_into("<I", sector, 0x1B8, sig)
        sector[0x1FE:0x200] = b"\x55\xAA"
        with open(path, "wb") as f:
            f.write(sector + bytes(1 << 20))
        drives += ["-drive", f"file={path},format=raw,if=ide,index={i}"]
    m = Machine(args, ["-m", "256"] + drives, "earlyprintk=serial", work)
    page = m.finished_page(page_of(m, args), args.timeout)
    got = [u32(page, 0x290 + 4 * i) for i in range(3)]
    if got != signatures or page[0x1EA] != 3:
        fail(f"signatures {got} count {page[0x1EA]}, wrote {signatures}", m)
    if page[0x1E9] != 3:
        fail(f"{page[0x1E9]} EDD records for three drives", m)
    m.stop()


def case_video(args, work):
    cases = [
        ("vga=0x318", "0x318", lambda p: p[0x0F] == 0x23 and u16(p, 0x12) == 1024 and u16(p, 0x14) == 768
         and u16(p, 0x1FA) == 0x318 and u32(p, 0x18) != 0),
        ("vga=normal", "normal", lambda p: p[0x07] == 80 and p[0x0E] == 25 and u16(p, 0x1FA) == 0xFFFF
         and p[0x0F] == 1),
    ]
    for name, value, good in cases:
        m = Machine(args, ["-m", "256", "-vga", "std"], f"vga={value} earlyprintk=serial", work)
        page = m.finished_page(page_of(m, args), args.timeout)
        if not good(page):
            fail(f"{name}: display {page[0:0x40].hex()} request {u16(page, 0x1FA):#x}", m)
        m.stop()
    # vga=ask: ENTER for the list, then mode 1 (80x50) and ENTER.
    m = Machine(args, ["-m", "256", "-vga", "std"], "vga=ask earlyprintk=serial", work)
    if not m.wait_serial("or wait 30 sec", args.timeout):
        fail("no menu prompt", m)
    m.command("sendkey ret")
    if not m.wait_serial("Enter a video mode", args.timeout):
        fail("no mode list", m)
    for key in ("1", "ret"):
        m.command("sendkey " + key)
        time.sleep(0.3)
    page = m.finished_page(page_of(m, args), args.timeout)
    if page[0x0E] != 50 or u16(page, 0x1FA) != 1:
        fail(f"vga=ask: rows {page[0x0E]} request {u16(page, 0x1FA):#x}", m)
    if "0 F00   80x25      VGA" not in m.serial_text():
        fail("the list lacks the VGA modes", m)
    m.stop()


CPU_CASES = {
    "486": "This kernel requires an x86-64 CPU, but only detected an i486 CPU.",
    "qemu32": "This kernel requires an x86-64 CPU, but only detected an i686 CPU.",
    "qemu64,-sse2": "This kernel requires the following features not present on the CPU:\r\nsse2 \r\n",
}


def case_cpu(args, work):
    for cpu, message in CPU_CASES.items():
        m = Machine(args, ["-m", "256", "-cpu", cpu], "earlyprintk=serial", work)
        if not m.wait_serial("Unable to boot - please use a kernel appropriate for your CPU.", args.timeout):
            fail(f"-cpu {cpu}: no refusal", m)
        if message not in m.serial_text():
            fail(f"-cpu {cpu}: message missing", m)
        deadline = time.time() + args.timeout
        while True:
            regs = m.command("info registers")
            if "HLT=1" in regs and "CS =0010" not in regs:
                break
            if time.time() > deadline:
                fail(f"-cpu {cpu}: not halted in real mode", m)
            time.sleep(0.2)
        m.stop()


def probe_facts(m):
    return dict(l.split("=", 1) for l in m.serial_text().splitlines() if "=" in l)


def case_large(args, work, cmdline, want, memory="512"):
    """The kernel of real size (bootimage_large) through the whole BIOS road.
    Returns where it ran."""
    m = Machine(args, ["-m", memory], cmdline, work)
    m.finished_page(page_of(m, args), args.timeout)
    elapsed = time.monotonic() - m.started
    got = probe_facts(m)
    for key, value in want.items():
        if got.get(key) != value:
            fail(f"{key} is {got.get(key)!r}, expected {value!r}", m)
    if "filler.code.intact" not in got:
        fail("the image does not carry the kernel of real size", m)
    print(f"boot time (QEMU start to the probe's verdict): {elapsed:.1f} s")
    print(f"kernel.phys_base={got.get('kernel.phys_base')}")
    m.stop()
    return int(got.get("kernel.phys_base", "0"), 16)


def case_large_randomised(args, work):
    case_large(args, work, "earlyprintk=serial,ttyS0,115200", {"page.randomized": "0x1"})


def case_large_nokaslr(args, work):
    case_large(args, work, "nokaslr earlyprintk=serial,ttyS0,115200",
               {"page.randomized": "0x0", "kernel.virt_offset": "0x1000000"})


def case_large_kernel_above_4g(args, work):
    """Every slot below 4 GiB taken away: the kernel lands above, where the
    32-bit entry's map does not reach, and touches the end of its
    zero-initialised area, past its unpacked bytes, on the tables it is
    handed."""
    phys = case_large(args, work, "memmap=4076M$20M earlyprintk=serial,ttyS0,115200", {"page.randomized": "0x1"},
                      memory="8G")
    if phys < 4 << 30:
        raise SystemExit(f"FAIL: the kernel runs at {phys:#x}, not above 4 GiB")


CASES = {"console": case_console, "memory": case_memory, "loader_fields": case_loader_fields,
         "disks": case_disks, "video": case_video, "cpu": case_cpu,
         "large_randomised": case_large_randomised, "large_nokaslr": case_large_nokaslr,
         "large_kernel_above_4g": case_large_kernel_above_4g}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--qemu", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--setup-elf", required=True)
    p.add_argument("--workdir", required=True)
    p.add_argument("--timeout", type=float, default=60)
    p.add_argument("case", choices=sorted(CASES))
    args = p.parse_args()
    work = os.path.join(args.workdir, args.case)
    os.makedirs(work, exist_ok=True)
    CASES[args.case](args, work)
    print("pass")


if __name__ == "__main__":
    main()
