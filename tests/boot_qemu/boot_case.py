#!/usr/bin/env python3
"""Boots bootimage under QEMU (TCG) behind the direct-road test loader and
checks one case of the table below against what the loader and the probe
kernel print on the serial line.

A case fails on silence, on a reset or triple fault (-no-reboot makes QEMU
exit), on any "fail" line of the probe kernel, and on any check below. An
expected halt is "no output from the image, no reset within the limit, and
the processor halted with interrupts off inside the image's halt loop",
asked of QEMU over its monitor (QMP); the loop's address comes from nm of
the linked protected-mode ELF.

usage: boot_case.py QEMU LOADER BOOTIMAGE KERNEL_FACTS PROTECTED_ELF WORK_DIR CASE
       boot_case.py --list
Cases named large_* want bootimage_large, its facts and its protected-mode ELF.
"""
import concurrent.futures
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import zlib

MiB = 1 << 20
GiB = 1 << 30
PAGE_SIZE = 4096

# Limits under TCG: a whole boot takes a few seconds; a halt is decided
# after HALT_LIMIT seconds of silence.
BOOT_LIMIT = 40
BOOT_LIMIT_LARGE = 150  # the kernel of real size: about 10x the decoding, on a machine busy with other cases
HALT_LIMIT = 8
FATAL_LIMIT = 20
SETTLE_TIME = 2  # a fatal message must be followed by this much quiet

EXIT_PASS = 33  # isa-debug-exit: (0x10 << 1) | 1
EXIT_FAIL = 35

EARLYPRINTK = "earlyprintk=serial,ttyS0,115200"

# The entry code's halt loop (hlt; jmp back), where unsuitable processors
# stop; it runs where the loader put the image.
HALT_ROUTINE = "halt32"
EFLAGS_IF = 0x200

# Page fields of the boot protocol the placement check reads.
IMAGE_ALIGNMENT = 0x230
IMAGE_BUFFER_SIZE = 0x260
OUTPUT_FLOOR = 16 * MiB  # the lowest output address the entry code takes

# The ranges sanitising keeps, as the boot protocol lists them.
PRESERVED = [(0x000, 0x40), (0x040, 0x14), (0x058, 0x08), (0x060, 0x10), (0x080, 0x10), (0x090, 0x10),
             (0x0A0, 0x10), (0x0B0, 0x10), (0x1C0, 0x20), (0x1E0, 0x04), (0x1E4, 0x04), (0x1E8, 0x01),
             (0x1E9, 0x01), (0x1EA, 0x01), (0x290, 0x40), (0x1EC, 0x01), (0x1F1, 0x7B), (0x2D0, 0xA00),
             (0xD00, 0x1EC), (0x13C, 0x04)]


def case(name, loader="", cmdline=EARLYPRINTK, cpu="max", memory="256M", expect="pass", boots=1, large=False,
         **checks):
    return name, dict(loader=loader, cmdline=cmdline, cpu=cpu, memory=memory, expect=expect, boots=boots,
                      large=large, checks=checks)


CASES = dict([
    # nokaslr: the output the entry code computes from the load address.
    case("entry32_nokaslr", "road=32", "nokaslr " + EARLYPRINTK, cpu="qemu64", phys=20 * MiB, virt=16 * MiB,
         randomized=0, levels=4),
    case("entry64_nokaslr", "road=64", "nokaslr " + EARLYPRINTK, cpu="qemu64", phys=20 * MiB, virt=16 * MiB,
         randomized=0, levels=4),
    case("entry32_nokaslr_loaded_at_1m", "road=32 load=0x100000", "nokaslr " + EARLYPRINTK, cpu="qemu64",
         phys=16 * MiB, virt=16 * MiB, randomized=0),
    case("entry64_nokaslr_loaded_at_1m", "road=64 load=0x100000", "nokaslr " + EARLYPRINTK, phys=16 * MiB,
         virt=16 * MiB, randomized=0),
    case("entry32_nokaslr_loaded_at_32m", "road=32 load=0x2000000", "nokaslr " + EARLYPRINTK, cpu="qemu64",
         phys=32 * MiB, virt=16 * MiB, randomized=0),
    # Randomised: eight boots, at least two virtual offsets.
    case("entry32_randomised", "road=32", "memmap=16M$160M memmap=8M$200M " + EARLYPRINTK, boots=8,
         randomized=1, placement=True, distinct_virt=2),
    case("entry64_randomised", "road=64", "memmap=16M$160M " + EARLYPRINTK, boots=8, randomized=1, levels=5,
         placement=True, distinct_virt=2),
    # Paging depth.
    case("entry32_max_five_levels", "road=32", EARLYPRINTK, cpu="max", levels=5),
    case("entry32_no5lvl", "road=32", "no5lvl " + EARLYPRINTK, cpu="max", levels=4),
    case("entry64_own_five_level_tables", "road=64 levels=5", EARLYPRINTK, cpu="max", levels=5),
    case("entry64_own_five_level_tables_no5lvl", "road=64 levels=5", "no5lvl " + EARLYPRINTK, cpu="max",
         levels=4),
    # Every slot below 4 GiB taken away: the kernel lands above, mapped on
    # demand by the page-fault handler.
    case("entry32_kernel_above_4g", "road=32", "memmap=4076M$20M " + EARLYPRINTK, memory="8G",
         randomized=1, placement=True, phys_at_least=4 * GiB),
    case("entry64_kernel_above_4g", "road=64", "memmap=4076M$20M " + EARLYPRINTK, memory="8G",
         randomized=1, placement=True, phys_at_least=4 * GiB),
    # A page the loader did not clear.
    case("entry32_dirty_page", "road=32 page=dirty", "nokaslr " + EARLYPRINTK, sanitised=True, randomized=0),
    case("entry64_dirty_page", "road=64 page=dirty", EARLYPRINTK, sanitised=True, randomized=1),
    # Loader values the entry code must not trust.
    case("entry32_alignment_zero", "road=32 align=0", "nokaslr " + EARLYPRINTK, phys=20 * MiB),
    case("entry32_alignment_not_power_of_two", "road=32 align=0x300000", "nokaslr " + EARLYPRINTK,
         phys=20 * MiB),
    case("entry32_alignment_below_4k", "road=32 align=0x800", "nokaslr " + EARLYPRINTK, phys=20 * MiB),
    # An alignment the image accepts but that leaves the output unaligned.
    case("entry32_alignment_4k_nokaslr", "road=32 align=0x1000", "nokaslr " + EARLYPRINTK,
         expect="fatal:Destination physical address inappropriately aligned"),
    # A buffer smaller than the image: raised to the header's own, and the
    # placement keeps the kernel clear of the moved image.
    case("entry64_buffer_size_too_small", "road=64 bufsize=0x1000", EARLYPRINTK, randomized=1,
         placement=True, buffer_size=0x1000),
    # Buffer sizes that are not a multiple of 4 KiB: rounded up, so that the
    # moved image's page tables stay page-aligned for CR3. buffer_size: the
    # page's value as the kernel sees it, or the header's own if larger.
    case("entry32_nokaslr_buffer_size_not_page_multiple", "road=32 bufsize=0x97A800", "nokaslr " + EARLYPRINTK,
         cpu="qemu64", phys=20 * MiB, virt=16 * MiB, randomized=0, buffer_size=0x97B000, above_header=True),
    case("entry64_nokaslr_buffer_size_not_page_multiple", "road=64 bufsize=0x97A008", "nokaslr " + EARLYPRINTK,
         cpu="qemu64", phys=20 * MiB, virt=16 * MiB, randomized=0, buffer_size=0x97B000, above_header=True),
    # Above the image's size but below the header's own: no room to decode
    # in place, so the header's value is used.
    case("entry64_nokaslr_buffer_size_below_the_header", "road=64 bufsize=0x500000", "nokaslr " + EARLYPRINTK,
         cpu="qemu64", phys=20 * MiB, virt=16 * MiB, randomized=0, buffer_size=0x500000),
    case("entry32_nokaslr_buffer_size_below_the_header", "road=32 bufsize=0x500000", "nokaslr " + EARLYPRINTK,
         cpu="qemu64", phys=20 * MiB, virt=16 * MiB, randomized=0, buffer_size=0x500000),
    # Closer below the header's value: entry32 builds its tables at the end
    # of the buffer it takes, so one smaller than entry64's would put them
    # where entry64 copies the image.
    case("entry32_nokaslr_buffer_size_just_below_the_header", "road=32 bufsize=0x800000",
         "nokaslr " + EARLYPRINTK, cpu="qemu64", phys=20 * MiB, virt=16 * MiB, randomized=0, buffer_size=0x800000,
         near_header=True),
    case("entry32_randomised_buffer_size_just_below_the_header", "road=32 bufsize=0x700000", EARLYPRINTK,
         randomized=1, placement=True, buffer_size=0x700000, near_header=True),
    case("entry32_no_command_line", "road=32 nocmdline", "", expect="pass", randomized=1),
    # An Intel family-6 processor from model 0xD on: the long-mode check
    # reads (and may rewrite) the MSR that can hide execute-disable.
    case("entry32_intel_family6", "road=32", "nokaslr " + EARLYPRINTK, cpu="Nehalem", phys=20 * MiB),
    # Silent halts inside the image.
    case("entry32_no_long_mode", "road=32", EARLYPRINTK, cpu="qemu64,-lm", expect="halt"),
    case("entry32_no_sse2", "road=32", EARLYPRINTK, cpu="qemu64,-sse2", expect="halt"),
    case("entry32_buffer_wraps_past_4g", "road=32 bufsize=0xFFF00000", EARLYPRINTK, expect="halt"),
    # The firmware road claimed without a system table.
    case("entry32_el64_without_system_table", "road=32 el64", EARLYPRINTK,
         expect="fatal:EFI support advertised, but unable to locate system table."),
])


# The kernel of real size (bootimage_large, a case named large_*): the
# loader's objects move above the image's area, the kernel goes where it
# would go for the small one.
LARGE_KERNEL = 32 * MiB  # unpacked length a large case insists on
CASES.update([
    case("large_entry32_nokaslr", "road=32", "nokaslr " + EARLYPRINTK, cpu="qemu64", large=True, phys=20 * MiB,
         virt=16 * MiB, randomized=0, levels=4),
    case("large_entry64_nokaslr", "road=64", "nokaslr " + EARLYPRINTK, cpu="qemu64", large=True, phys=20 * MiB,
         virt=16 * MiB, randomized=0, levels=4),
    case("large_entry32_randomised", "road=32", EARLYPRINTK, large=True, randomized=1, placement=True),
    case("large_entry64_randomised", "road=64", EARLYPRINTK, large=True, randomized=1, placement=True),
    # Above 4 GiB the 32-bit entry's map does not reach: the kernel's
    # zero-initialised area, which ends past its unpacked bytes, is mapped
    # only if the image maps the whole footprint.
    case("large_entry64_kernel_above_4g", "road=64", "memmap=4076M$20M " + EARLYPRINTK, memory="8G", large=True,
         randomized=1, placement=True, phys_at_least=4 * GiB),
    # Loaded over the module QEMU placed behind the loader: the RAM disk
    # (a copy of the module) must be taken before the move.
    case("large_entry32_loaded_over_the_module", "road=32 load=0xC00000", "nokaslr " + EARLYPRINTK, cpu="qemu64",
         large=True, phys=16 * MiB, virt=16 * MiB, randomized=0, module_overlap=True),
])


class Failure(Exception):
    pass


def read_serial(path):
    return open(path, errors="replace").read() if os.path.exists(path) else ""


def settled(spec, text):
    """True once the serial line shows what the case waits for: a fatal
    case's message and the halt framing."""
    expect = spec["expect"]
    return expect.startswith("fatal:") and expect[len("fatal:"):] in text and " -- System halted" in text


class Monitor:
    """A QMP connection to QEMU over a Unix socket."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(path)
        self.stream = self.sock.makefile("rwb")
        self.reply()  # the greeting
        self.execute("qmp_capabilities")

    def reply(self):
        while True:
            line = self.stream.readline()
            if not line:
                raise Failure("QEMU closed its monitor")
            message = json.loads(line)
            if "event" not in message:
                return message

    def execute(self, command, **arguments):
        self.stream.write(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")
        self.stream.flush()
        message = self.reply()
        if "error" in message:
            raise Failure("QEMU refused %s: %s" % (command, message["error"]))
        return message["return"]

    def close(self):
        self.stream.close()
        self.sock.close()


def processor_state(monitor):
    """The stopped processor's instruction pointer, flags and halted state,
    from the monitor's register dump."""
    monitor.execute("stop")
    dump = monitor.execute("human-monitor-command", **{"command-line": "info registers"})
    ip = re.search(r"\b[ER]IP=([0-9a-f]+)", dump)
    flags = re.search(r"\bEFL=([0-9a-f]+)", dump)
    halted = re.search(r"\bHLT=(\d)", dump)
    if not (ip and flags and halted):
        raise Failure("unreadable register dump:\n" + dump)
    return dict(ip=int(ip.group(1), 16), flags=int(flags.group(1), 16), halted=halted.group(1) == "1")


def run_qemu(qemu, loader, image, work, tag, spec):
    serial = os.path.join(work, "serial_%s.txt" % tag)
    if os.path.exists(serial):
        os.remove(serial)
    append = (spec["loader"] + " -- " + spec["cmdline"]).strip()
    limit = {"pass": BOOT_LIMIT_LARGE if spec["large"] else BOOT_LIMIT, "halt": HALT_LIMIT}.get(spec["expect"],
                                                                                                FATAL_LIMIT)
    cmd = [qemu, "-machine", "pc,accel=tcg", "-cpu", spec["cpu"], "-m", spec["memory"], "-display", "none",
           "-no-reboot", "-nodefaults", "-serial", "file:" + serial,
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", loader, "-initrd", image, "-append", append]
    # A short folder of its own: a Unix socket's path is limited to ~100 bytes.
    with tempfile.TemporaryDirectory(prefix="boot_case_") as monitor_dir:
        monitor_path = os.path.join(monitor_dir, "qmp")
        if spec["expect"] == "halt":
            cmd += ["-qmp", "unix:%s,server=on,wait=off" % monitor_path]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        start, status, settled_at, state = time.monotonic(), None, None, None
        try:
            while time.monotonic() - start < limit:
                status = proc.poll()
                if status is not None:
                    break
                if settled_at is None and settled(spec, read_serial(serial)):
                    settled_at = time.monotonic()
                if settled_at is not None and time.monotonic() - settled_at >= SETTLE_TIME:
                    break
                time.sleep(0.1)
            elapsed = time.monotonic() - start
            if status is None and spec["expect"] == "halt":
                monitor = Monitor(monitor_path)
                try:
                    state = processor_state(monitor)
                finally:
                    monitor.close()
        finally:
            if status is None:
                proc.kill()
    qemu_output = proc.communicate()[0].decode(errors="replace")
    return (status, read_serial(serial), qemu_output, " ".join("'%s'" % c if " " in c else c for c in cmd),
            state, elapsed)


def facts(text):
    d = {}
    for line in text.splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            d.setdefault(k, []).append(v)
    return d


def one(d, key):
    if key not in d:
        raise Failure("no %s line" % key)
    return d[key][-1]


def number(d, key):
    return int(one(d, key).split()[0], 16)


def pair(v):
    a, b = v.split(",")
    return int(a, 16), int(b, 16)


def kernel_facts(facts_file):
    values = {}
    for line in open(facts_file):
        if "=" in line:
            k, v = line.strip().split("=", 1)
            values[k] = v
    return values


def kernel_needed(facts_file):
    values = kernel_facts(facts_file)
    needed = max(int(values["unpacked_length"], 16), int(values["kernel_memory_footprint"], 16))
    return (needed + 2 * MiB - 1) & ~(2 * MiB - 1)


def parse_size(s):
    m = re.match(r"(0x[0-9a-fA-F]+|\d+)([KMG]?)", s)
    v = int(m.group(1), 0)
    return v << {"": 0, "K": 10, "M": 20, "G": 30}[m.group(2)], s[m.end():]


def memmap_ranges(cmdline):
    ranges = []
    for word in cmdline.split():
        if word.startswith("memmap="):
            for item in word[len("memmap="):].split(","):
                size, rest = parse_size(item)
                if rest[:1] in ("$", "#", "!"):
                    start, _ = parse_size(rest[1:])
                    ranges.append((start, size))
    return ranges


def overlaps(a_start, a_size, b_start, b_size):
    return a_size and b_size and a_start < b_start + b_size and b_start < a_start + a_size


def expected_sanitised(before):
    after = bytearray(PAGE_SIZE)
    for off, n in PRESERVED:
        after[off:off + n] = before[off:off + n]
    return after


def check_loader(d, image, layout):
    """What the loader hands over lies clear of the area the image may use:
    from the load address to the end of the decompression buffer. And the
    RAM disk (a copy of the module) arrives whole."""
    load = number(d, "loader.load")
    area_end = decompression_buffer(d, layout)[1]
    objects = [("page", number(d, "loader.page"), PAGE_SIZE)]
    for key in ("loader.cmdline", "loader.ramdisk", "loader.record", "loader.block"):
        objects += [(key, *pair(v)) for v in d.get(key, [])]
    for what, start, size in objects:
        if overlaps(load, area_end - load, start, size):
            raise Failure("%s [0x%x, 0x%x) inside the image's area [0x%x, 0x%x)" %
                          (what, start, start + size, load, area_end))
    crc = zlib.crc32(open(image, "rb").read())
    if "ramdisk.crc32" in d and number(d, "ramdisk.crc32") != crc:
        raise Failure("RAM disk CRC-32 %s, the module's is 0x%x" % (one(d, "ramdisk.crc32"), crc))


def check_pass(name, spec, status, text, needed, image, layout):
    if status is None:
        raise Failure("no verdict from the probe kernel within %d s" % (BOOT_LIMIT_LARGE if spec["large"] else BOOT_LIMIT))
    fails = [l for l in text.splitlines() if l.endswith("=fail") or "result=fail" in l]
    if fails:
        raise Failure("probe kernel reports: " + "; ".join(fails))
    if status != EXIT_PASS or "probe.result=pass" not in text:
        raise Failure("QEMU ended with status %s without the probe's pass (reset or triple fault?)" % status)
    d = facts(text)
    check_loader(d, image, layout)
    c = spec["checks"]
    if c.get("module_overlap"):
        module, size = pair(one(d, "loader.module"))
        load = number(d, "loader.load")
        if not overlaps(module, size, load, size):
            raise Failure("module [0x%x, 0x%x) does not reach the load address 0x%x" % (module, module + size, load))
    phys, virt = number(d, "kernel.phys_base"), number(d, "kernel.virt_offset")
    randomized = number(d, "page.randomized")
    if "phys" in c and phys != c["phys"]:
        raise Failure("kernel at 0x%x, expected 0x%x" % (phys, c["phys"]))
    if "virt" in c and virt != c["virt"]:
        raise Failure("virtual offset 0x%x, expected 0x%x" % (virt, c["virt"]))
    if "randomized" in c and randomized != c["randomized"]:
        raise Failure("randomized flag %d, expected %d" % (randomized, c["randomized"]))
    if "levels" in c and number(d, "handover.paging_levels") != c["levels"]:
        raise Failure("paging depth %d, expected %d" % (number(d, "handover.paging_levels"), c["levels"]))
    if virt % (2 * MiB) or not 16 * MiB <= virt <= GiB - needed:
        raise Failure("virtual offset 0x%x outside the kernel window or not 2 MiB aligned" % virt)
    if phys % (2 * MiB):
        raise Failure("kernel at 0x%x is not 2 MiB aligned" % phys)
    if "phys_at_least" in c and phys < c["phys_at_least"]:
        raise Failure("kernel at 0x%x, below 0x%x" % (phys, c["phys_at_least"]))
    if c.get("placement"):
        check_placement(spec, d, phys, needed, layout)
    if c.get("sanitised"):
        check_sanitised(d, randomized)
    if "buffer_size" in c:
        page = bytes.fromhex(one(d, "page.bytes"))
        header = layout["header_buffer_size"]
        got, want = u32(page, IMAGE_BUFFER_SIZE), max(c["buffer_size"], header)
        if got != want:
            raise Failure("image_buffer_size 0x%x in the page, expected 0x%x" % (got, want))
        # The case's size must still stand where it shows something when
        # the kernel, and so the header's own size, changes.
        if c.get("above_header") and c["buffer_size"] <= header:
            raise Failure("buffer size 0x%x is not above the header's 0x%x" % (c["buffer_size"], header))
        if c.get("near_header") and not 0 < header - c["buffer_size"] < layout["image_end"]:
            raise Failure("buffer size 0x%x is not within the image's size (0x%x) below the header's 0x%x"
                          % (c["buffer_size"], layout["image_end"], header))
    return virt


def decompression_buffer(d, layout):
    """[start, end) of the first range placement avoids: from the payload in
    the moved image to the end of the decompression buffer. Worked out from
    the loader's values by the entry code's rules: the alignment replaced by
    the header's when below 4 KiB or not a power of two, the output that
    raised to it and at least 16 MiB, the buffer at least the header's own
    size and rounded up to 4 KiB, the moved image at the buffer's end."""
    page = bytes.fromhex(one(d, "loader.page_bytes"))
    alignment = u32(page, IMAGE_ALIGNMENT)
    if alignment < PAGE_SIZE or alignment & (alignment - 1):
        alignment = layout["header_alignment"]
    load = number(d, "loader.load")
    output = max((load + alignment - 1) & ~(alignment - 1), OUTPUT_FLOOR)
    size = layout["image_end"]
    buffer = max(u32(page, IMAGE_BUFFER_SIZE), layout["header_buffer_size"])
    end = output + ((buffer + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1))
    return end - size + layout["payload_start"], end


def check_placement(spec, d, phys, needed, layout):
    ram = [pair(v) for v in d.get("loader.ram", [])]
    if not any(start <= phys and phys + needed <= end for start, end in ram):
        raise Failure("kernel [0x%x, 0x%x) not inside usable RAM %s" %
                      (phys, phys + needed, ", ".join("[0x%x, 0x%x)" % r for r in ram)))
    buffer_start, buffer_end = decompression_buffer(d, layout)
    obstacles = [("moved image and decompression buffer", buffer_start, buffer_end - buffer_start),
                 ("page", number(d, "loader.page"), PAGE_SIZE)]
    for key in ("loader.cmdline", "loader.ramdisk", "loader.record", "loader.block"):
        obstacles += [(key, *pair(v)) for v in d.get(key, [])]
    obstacles += [("memmap", start, size) for start, size in memmap_ranges(spec["cmdline"])]
    for what, start, size in obstacles:
        if overlaps(phys, needed, start, size):
            raise Failure("kernel [0x%x, 0x%x) overlaps %s [0x%x, 0x%x)" %
                          (phys, phys + needed, what, start, start + size))


def check_sanitised(d, randomized):
    before = bytes.fromhex(one(d, "loader.page_bytes"))
    after = bytes.fromhex(one(d, "page.bytes"))
    if before[0x1EF] == 0:
        raise Failure("the loader's page is not dirty")
    want = expected_sanitised(before)
    # What the image itself writes into the page on the way: the randomised
    # flag, the ACPI root it found, the 32-bit entry's scratch word, the
    # confidential-computing blob location (cleared without a guest).
    want[0x211] = (want[0x211] & ~0x02) | (0x02 if randomized else 0)
    want[0x070:0x078] = after[0x070:0x078]
    want[0x1E4:0x1E8] = after[0x1E4:0x1E8]
    want[0x13C:0x140] = bytes(4)
    if after[0x070:0x078] == before[0x070:0x078]:
        raise Failure("acpi_root_address still holds the loader's pattern")
    diff = [i for i in range(PAGE_SIZE) if after[i] != want[i]]
    if diff:
        raise Failure("page differs from the sanitised one at offsets " +
                      ", ".join("0x%x (0x%02x, expected 0x%02x)" % (i, after[i], want[i]) for i in diff[:12]))


def image_output(text):
    marker = text.find("loader.enter=")
    if marker < 0:
        raise Failure("the loader did not reach the image:\n" + text[-2000:])
    end = text.find("\n", marker)
    return "" if end < 0 else text[end + 1:]


def image_layout(protected_elf, image):
    """Image offsets from nm of the linked protected-mode ELF (linked at
    offset 0): the halt loop, from its symbol to the next one; the payload;
    the image's end. And the header's own alignment, from bootimage."""
    listing = subprocess.run(["nm", protected_elf], check=True, capture_output=True, text=True).stdout
    symbols = [(int(f[0], 16), f[2]) for f in (l.split() for l in listing.splitlines()) if len(f) == 3]

    def address(name):
        found = [a for a, n in symbols if n == name]
        if len(found) != 1:
            raise Failure("%s names %d symbols %s" % (protected_elf, len(found), name))
        return found[0]

    halt = address(HALT_ROUTINE)
    later = [a for a, _ in symbols if a > halt]
    if not later:
        raise Failure("no symbol after %s in %s" % (HALT_ROUTINE, protected_elf))
    with open(image, "rb") as f:
        header = f.read(PAGE_SIZE)
    return dict(halt_loop=(halt, min(later)), payload_start=address("payload_start"), image_end=address("image_end"),
                header_alignment=u32(header, IMAGE_ALIGNMENT), header_buffer_size=u32(header, IMAGE_BUFFER_SIZE))


def u32(data, offset):
    return int.from_bytes(data[offset:offset + 4], "little")


def check_silent_halt(text, state, layout):
    run_address = number(facts(text), "loader.load")
    start, end = (run_address + a for a in layout["halt_loop"])
    where = "IP 0x%x, EFLAGS 0x%x, %s; the halt loop is [0x%x, 0x%x)" % (
        state["ip"], state["flags"], "halted" if state["halted"] else "running", start, end)
    if not state["halted"]:
        raise Failure("the processor is not halted: " + where)
    if state["flags"] & EFLAGS_IF:
        raise Failure("the processor halted with interrupts on: " + where)
    if not start <= state["ip"] < end:
        raise Failure("the processor halted outside the image's halt loop: " + where)
    print(where)


def check_halt(spec, status, text, qemu_output, state, layout):
    out = image_output(text)
    if status is not None:
        raise Failure("QEMU ended (status %s) instead of halting: reset or triple fault\n%s" % (status, qemu_output))
    expect = spec["expect"]
    if expect == "halt":
        if out.strip():
            raise Failure("expected a silent halt, the image printed:\n" + out[-2000:])
        check_silent_halt(text, state, layout)
    else:
        message = expect[len("fatal:"):]
        if message not in out or " -- System halted" not in out:
            raise Failure("expected the fatal message %r, the image printed:\n%s" % (message, out[-2000:]))


def readable_tail(text, lines=60):
    return "\n".join(l if len(l) < 200 else l[:120] + "..." for l in text.splitlines()[-lines:])


def run_case(qemu, loader, image, facts_file, protected_elf, work, name):
    spec = CASES[name]
    os.makedirs(work, exist_ok=True)
    needed = kernel_needed(facts_file)
    layout = image_layout(protected_elf, image)
    if spec["large"] != (int(kernel_facts(facts_file)["unpacked_length"], 16) >= LARGE_KERNEL):
        raise Failure("case %s wants %s kernel, %s carries another" %
                      (name, "the large" if spec["large"] else "the small", image))

    times = [None] * spec["boots"]

    def boot(i):
        status, text, qemu_output, cmd, state, times[i] = run_qemu(qemu, loader, image, work, "%s_%d" % (name, i),
                                                                    spec)
        try:
            if spec["expect"] == "pass":
                image_output(text)
                return check_pass(name, spec, status, text, needed, image, layout)
            check_halt(spec, status, text, qemu_output, state, layout)
            return None
        except Failure as f:
            raise Failure("%s\n  command: %s\n  serial (tail):\n%s" % (f, cmd, readable_tail(text)))

    with concurrent.futures.ThreadPoolExecutor(max_workers=min(spec["boots"], 4)) as pool:
        offsets = list(pool.map(boot, range(spec["boots"])))
    distinct = spec["checks"].get("distinct_virt")
    if distinct and len(set(offsets)) < distinct:
        raise Failure("%d boots gave the virtual offsets %s: fewer than %d different" %
                      (spec["boots"], ", ".join(hex(o) for o in offsets), distinct))
    if spec["boots"] > 1:
        print("virtual offsets: " + ", ".join(hex(o) for o in offsets))
    if spec["expect"] == "pass":
        print("boot time (QEMU start to the probe's exit): " + ", ".join("%.1f s" % t for t in times))


def main(argv):
    if argv[1:] == ["--list"]:
        print(";".join(CASES))
        return 0
    if len(argv) != 8 or argv[7] not in CASES:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        run_case(*argv[1:])
    except Failure as f:
        print("FAIL %s: %s" % (argv[7], f))
        return 1
    print("PASS %s" % argv[7])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
