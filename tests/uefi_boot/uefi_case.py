#!/usr/bin/env python3
"""Boots bootimage under QEMU (TCG) with real UEFI firmware (OVMF x64, the
32-bit OVMF, OVMF x64 with Secure Boot) and checks one case of the table
below against the serial console: the firmware's and the EFI stub's lines,
the project's loaders' lines and what the probe kernel reports.

Roads:
  esp      bootimage as \\EFI\\BOOT\\BOOTX64.EFI on a FAT disk (mtools),
           started by the firmware's boot manager, no load options
  shell    FILE on the FAT disk, started by the shell's startup script
           with the case's command line as load options
  kernel   QEMU's -kernel bootimage, -initrd, -append (OVMF's own loader;
           the RAM disk arrives through load-file-2)
  sdboot   systemd-boot (Debian's x64 EFI binary) as the removable-media
           loader on a FAT disk, starting FILE from an entry of the "efi"
           type with the case's command line as its "options"

The firmware and systemd-boot come from the build's BOOT_OVMF_DIR,
BOOT_OVMF_KEY_DIR and BOOT_SYSTEMD_BOOT_EFI (Debian's paths by default).

usage: uefi_case.py BUILD_DIR WORK_DIR CASE
       uefi_case.py --list
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
import zlib

OVMF = os.environ.get("BOOT_OVMF_DIR", "/usr/share/OVMF")
FIRMWARE = {
    "x64": (OVMF + "/OVMF_CODE_4M.fd", OVMF + "/OVMF_VARS_4M.fd", False),
    "ia32": (OVMF + "/OVMF32_CODE_4M.secboot.fd", OVMF + "/OVMF32_VARS_4M.fd", True),
    # Debian's test-key store: Secure Boot on, PK/KEK/db of the snakeoil key.
    "x64_secure": (OVMF + "/OVMF_CODE_4M.secboot.fd", OVMF + "/OVMF_VARS_4M.snakeoil.fd", True),
}
KEYS = os.environ.get("BOOT_OVMF_KEY_DIR", "/usr/share/ovmf")
SNAKEOIL_KEY = KEYS + "/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = KEYS + "/PkKek-1-snakeoil.pem"
SYSTEMD_BOOT = os.environ.get("BOOT_SYSTEMD_BOOT_EFI", "/usr/lib/systemd/boot/efi/systemd-bootx64.efi")

# Fields of the page the kernel gets, read from the probe's page.bytes:
# offset, length, as text (else a hexadecimal number as the probe prints).
PAGE_FIELDS = {"loader_signature": (0x1C0, 4, True), "secure_boot_state": (0x1EC, 1, False)}

EXIT_PASS = 33  # isa-debug-exit: (0x10 << 1) | 1
BOOT_LIMIT = 150  # TCG: firmware start, shell countdown, stub, kernel
SETTLE = 3

EARLYPRINTK = "earlyprintk=serial,ttyS0,115200"
LONG_PATH = "d" * 300


def case(name, road, firmware="x64", efi="bootimage", cmdline="", cpu="max", expect="pass", present=(),
         absent=(), facts=None, initrd=False, sign=False, tpm=False, large=False):
    return name, dict(road=road, firmware=firmware, efi=efi, cmdline=cmdline, cpu=cpu, expect=expect,
                      present=list(present), absent=list(absent), facts=facts or {}, initrd=initrd, sign=sign,
                      tpm=tpm, large=large)


STUB_ID = {"page.loader_id": "0x21"}
CASES = dict([
    # 64-bit firmware's boot manager, the PE entry; -cpu max: the kernel
    # gets 5-level paging.
    case("pe_x64_removable_media", "esp", facts=dict(STUB_ID, **{"handover.paging_levels": "0x5"})),
    # Load options from the shell: "mem=" blocks physical randomisation
    # with the stub's message, "no5lvl" keeps 4 levels.
    case("pe_x64_shell_mem_limit", "shell", cmdline="mem=1G no5lvl " + EARLYPRINTK,
         present=["EFI stub: mem= detected on the kernel command line - disabling physical KASLR\r\n"],
         facts=dict(STUB_ID, secure_boot_state="0x2", **{"handover.paging_levels": "0x4"})),
    # "quiet" lowers the threshold below the level-6 message.
    case("pe_x64_shell_quiet", "shell", cmdline="quiet mem=1G " + EARLYPRINTK,
         absent=["disabling physical KASLR"], facts=STUB_ID),
    # An "initrd=" path longer than the file loader's 255 units.
    case("pe_x64_shell_initrd_path_too_long", "shell", cmdline="initrd=" + LONG_PATH, expect="exit",
         present=["EFI stub: ERROR: Failed to open file: " + "d" * 200,
                  "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\r\n",
                  "EFI stub: ERROR: efi_stub_entry() failed!\r\n"]),
    # "initrd=" with nothing after it but the zero unit the shell passes
    # with the options: an empty path names no file, the boot goes on.
    case("pe_x64_shell_empty_initrd", "shell", cmdline="nokaslr initrd=",
         absent=["Failed to open file", "Failed to load initrd", "efi_stub_entry() failed!"], facts=STUB_ID),
    # QEMU's -kernel/-initrd under OVMF: LoadImage of the PE, the RAM disk
    # through load-file-2, -append as load options (OVMF adds "initrd=initrd"
    # for loaders without load-file-2). With a software TPM: the event log
    # handed to the kernel holds the RAM disk's and the load options'
    # measurements in PCR 9, read by tpm2_eventlog.
    case("pe_x64_qemu_kernel_initrd_tpm", "kernel", cmdline=EARLYPRINTK, initrd=True, facts=STUB_ID,
         tpm=EARLYPRINTK + " initrd=initrd"),
    # Secure Boot with the test keys: the signed image boots, the unsigned
    # one is refused by the firmware before any of it runs.
    case("pe_x64_secure_boot_signed", "esp", firmware="x64_secure", sign=True,
         present=["EFI stub: UEFI Secure Boot is enabled.\r\n"], facts=dict(STUB_ID, secure_boot_state="0x3")),
    case("pe_x64_secure_boot_unsigned_refused", "esp", firmware="x64_secure", expect="refused",
         present=["Access Denied"], absent=["EFI stub:", "probe."]),
    # systemd-boot, a third-party boot manager, starts the image from an
    # entry of the "efi" type; its "options" reach the kernel's command line.
    case("pe_x64_systemd_boot_nokaslr", "sdboot", cmdline="nokaslr",
         facts=dict(STUB_ID, **{"page.cmdline": "nokaslr", "page.randomized": "0x0",
                                "kernel.virt_offset": "0x1000000"})),
    case("pe_x64_systemd_boot_quiet_randomised", "sdboot", cmdline="quiet",
         facts=dict(STUB_ID, **{"page.cmdline": "quiet", "page.randomized": "0x1"})),
    # 32-bit firmware: its boot manager loads the x64 image but will not
    # start it (another machine type); the project's IA-32 loader takes
    # the compatibility table's entry, the mixed-mode road.
    case("compat_ia32_ovmf32", "shell", firmware="ia32", efi="loader_compat32.efi", cmdline=EARLYPRINTK,
         present=["efi-loader: entering the compatibility entry"], facts=dict(STUB_ID, loader_signature="EL32")),
    case("compat_ia32_below_16m_refused", "shell", firmware="ia32", efi="loader_compat32_low.efi",
         expect="loader_pass", present=["efi-loader: the image returned 0x0000000080000001"], absent=["probe."]),
    # The hand-over roads: the loaders' pages (loader id 0xFF) go to the stub.
    case("handover_x64", "shell", efi="loader_handover64.efi", cmdline=EARLYPRINTK,
         present=["efi-loader: entering handover_entry_64"], facts={"page.loader_id": "0xff",
                                                                    "loader_signature": "EL64"}),
    case("handover_ia32_ovmf32", "shell", firmware="ia32", efi="loader_handover32.efi", cmdline=EARLYPRINTK,
         present=["efi-loader: entering handover_entry_32"], facts={"page.loader_id": "0xff",
                                                                    "loader_signature": "EL32"}),
])


# The kernel of real size (bootimage_large and the loaders that carry it)
# on every EFI road, once as it comes and once with "nokaslr", which keeps
# the kernel at its default virtual address.
FIXED_VIRT = {"kernel.virt_offset": "0x1000000"}
LARGE_ROADS = [
    ("pe_x64_disk", dict(road="esp", facts=STUB_ID), dict(road="shell", facts=dict(STUB_ID, **FIXED_VIRT))),
    ("pe_x64_qemu_kernel_initrd", dict(road="kernel", initrd=True, facts=STUB_ID),
     dict(road="kernel", initrd=True, facts=dict(STUB_ID, **FIXED_VIRT))),
    ("compat_ia32_ovmf32", dict(road="shell", firmware="ia32", efi="loader_compat32.efi",
                                present=["efi-loader: entering the compatibility entry"],
                                facts=dict(STUB_ID, loader_signature="EL32")), None),
    ("handover_x64", dict(road="shell", efi="loader_handover64.efi", present=["efi-loader: entering handover_entry_64"],
                          facts={"page.loader_id": "0xff", "loader_signature": "EL64"}), None),
    ("handover_ia32_ovmf32", dict(road="shell", firmware="ia32", efi="loader_handover32.efi",
                                  present=["efi-loader: entering handover_entry_32"],
                                  facts={"page.loader_id": "0xff", "loader_signature": "EL32"}), None),
]
for road_name, randomised, fixed in LARGE_ROADS:
    fixed = fixed or dict(randomised, facts=dict(randomised["facts"], **FIXED_VIRT))
    CASES.update([case("large_" + road_name, cmdline=EARLYPRINTK, large=True, **randomised),
                  case("large_%s_nokaslr" % road_name, cmdline="nokaslr " + EARLYPRINTK, large=True, **fixed)])


class Failure(Exception):
    pass


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


def fat_disk(work, files):
    """A FAT disk made with mtools; files: {path on the disk: host file or bytes}."""
    disk = os.path.join(work, "esp.img")
    run(["mformat", "-C", "-i", disk, "-T", "131072", "-h", "64", "-s", "32", "::"])
    made = set()
    for path, source in sorted(files.items()):
        parts = path.strip("/").split("/")
        for i in range(1, len(parts)):
            d = "::/" + "/".join(parts[:i])
            if d not in made:
                run(["mmd", "-i", disk, d])
                made.add(d)
        if isinstance(source, bytes):
            host = os.path.join(work, "file_" + parts[-1])
            open(host, "wb").write(source)
            source = host
        run(["mcopy", "-i", disk, source, "::/" + path.strip("/")])
    return disk


def signed(work, image):
    key = os.path.join(work, "test.key")
    run(["openssl", "rsa", "-in", SNAKEOIL_KEY, "-passin", "pass:snakeoil", "-out", key])
    out = os.path.join(work, "bootimage.signed")
    run(["sbsign", "--key", key, "--cert", SNAKEOIL_CERT, "--output", out, image])
    return out


def ramdisk_bytes():
    # Deterministic, not compressible, not page-sized.
    state, out = 0x2545F491, bytearray()
    for _ in range(300001):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        out.append(state >> 24)
    return bytes(out)


def boot(build, work, spec):
    code, vars_template, secure = FIRMWARE[spec["firmware"]]
    vars_file = os.path.join(work, "vars.fd")
    shutil.copy(vars_template, vars_file)
    image = os.path.join(build, "bootimage_large" if spec["large"] else "bootimage")
    loader = spec["efi"].replace(".efi", "_large.efi") if spec["large"] else spec["efi"]
    efi = image if spec["efi"] == "bootimage" else os.path.join(build, "tests", "efi_loaders", loader)
    if spec["sign"]:
        efi = signed(work, efi)
    machine = "q35,smm=on" if secure else "q35"
    cmd = ["qemu-system-x86_64", "-machine", machine, "-accel", "tcg", "-cpu", spec["cpu"], "-m", "512",
           "-display", "none", "-no-reboot", "-net", "none", "-monitor", "none",
           "-serial", "file:" + os.path.join(work, "serial.txt"),
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    if secure:
        cmd += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
    cmd += ["-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + code,
            "-drive", "if=pflash,format=raw,unit=1,file=" + vars_file]
    road = spec["road"]
    if road == "esp":
        cmd += ["-drive", "format=raw,file=" + fat_disk(work, {"/EFI/BOOT/BOOTX64.EFI": efi})]
    elif road == "shell":
        script = ("fs0:\\app.efi %s\r\n" % spec["cmdline"]).encode()
        cmd += ["-drive", "format=raw,file=" + fat_disk(work, {"/app.efi": efi, "/startup.nsh": script})]
    elif road == "sdboot":
        # No menu: the one entry boots at once.
        entry = "title Olvek probe\nefi /app.efi\noptions %s\n" % spec["cmdline"]
        cmd += ["-drive", "format=raw,file=" + fat_disk(work, {
            "/EFI/BOOT/BOOTX64.EFI": SYSTEMD_BOOT, "/app.efi": efi,
            "/loader/loader.conf": b"default probe.conf\ntimeout 0\n",
            "/loader/entries/probe.conf": entry.encode()})]
    elif road == "kernel":
        cmd += ["-kernel", image, "-append", spec["cmdline"]]
        if spec["initrd"]:
            initrd = os.path.join(work, "initrd.bin")
            open(initrd, "wb").write(ramdisk_bytes())
            cmd += ["-initrd", initrd]
    tpm = None
    if spec["tpm"]:
        # A software TPM 2.0 behind QEMU's emulator backend; it ends when
        # QEMU closes the connection.
        state = os.path.join(work, "tpm")
        os.makedirs(state)
        sock = os.path.join(state, "sock")
        tpm = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + state, "--terminate",
                                "--ctrl", "type=unixio,path=" + sock, "--flags", "not-need-init"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(50):
            if os.path.exists(sock):
                break
            time.sleep(0.1)
        cmd += ["-chardev", "socket,id=chrtpm,path=" + sock, "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis,tpmdev=tpm0"]
    serial = spec["serial"] = os.path.join(work, "serial.txt")
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    start, settled_at, status = time.monotonic(), None, None
    while time.monotonic() - start < BOOT_LIMIT:
        status = proc.poll()
        if status is not None:
            break
        text = read(serial)
        if settled_at is None and spec["expect"] in ("exit", "refused") and all(p in text for p in spec["present"]):
            settled_at = time.monotonic()
        if settled_at is not None and time.monotonic() - settled_at >= SETTLE:
            break
        time.sleep(0.2)
    spec["elapsed"] = time.monotonic() - start
    if status is None:
        proc.kill()
    output = proc.communicate()[0].decode(errors="replace")
    if tpm:
        try:
            tpm.wait(timeout=10)
        except subprocess.TimeoutExpired:
            tpm.kill()
            tpm.wait()
    return status, read(serial), output, " ".join(cmd)


def read(path):
    return open(path, "rb").read().decode("latin-1") if os.path.exists(path) else ""


def facts(text):
    d = {}
    for line in text.splitlines():
        line = line.strip("\r")
        if "=" in line and re.match(r"^[a-z0-9_.]+=", line):
            k, v = line.split("=", 1)
            d[k] = v
    return d


def check(spec, status, text):
    expect = spec["expect"]
    if expect == "pass" and (status != EXIT_PASS or "probe.result=pass" not in text):
        raise Failure("no pass from the probe kernel (QEMU status %r)" % status)
    if expect == "loader_pass" and (status != EXIT_PASS or "efi-loader: PASS" not in text):
        raise Failure("no pass from the loader (QEMU status %r)" % status)
    pos = 0
    for p in spec["present"]:
        at = text.find(p, pos)
        if at < 0:
            raise Failure("missing on the console (in order): %r" % p)
        pos = at + len(p)
    for a in spec["absent"]:
        if a in text:
            raise Failure("unexpected on the console: %r" % a)
    d = facts(text)
    for key, want in spec["facts"].items():
        got = page_field(d, key) if key in PAGE_FIELDS else d.get(key)
        if got != want:
            raise Failure("%s is %r, expected %r" % (key, got, want))
    if spec["tpm"]:
        check_tpm(os.path.dirname(spec["serial"]), spec, d)
    if spec["initrd"]:
        data = ramdisk_bytes()
        want = {"ramdisk.length": "0x%x" % len(data), "ramdisk.crc32": "0x%x" % zlib.crc32(data)}
        for key, value in want.items():
            if d.get(key) != value:
                raise Failure("%s is %r, expected %r" % (key, d.get(key), value))


def page_field(d, name):
    offset, length, text = PAGE_FIELDS[name]
    page = bytes.fromhex(d.get("page.bytes", ""))
    if len(page) != 4096:
        return None
    field = page[offset:offset + length]
    return field.decode("latin-1") if text else hex(int.from_bytes(field, "little"))


def pcr9_sha256_digests(work, log_hex):
    """The SHA-256 digests of the PCR 9 events, as tpm2_eventlog reads the log."""
    path = os.path.join(work, "event_log.bin")
    open(path, "wb").write(bytes.fromhex(log_hex))
    out = subprocess.run(["tpm2_eventlog", path], capture_output=True, text=True)
    if out.returncode != 0:
        raise Failure("tpm2_eventlog cannot read the log: " + out.stderr.strip())
    digests, pcr, algorithm = set(), None, None
    for line in out.stdout.splitlines():
        line = line.strip().lstrip("- ")
        if line.startswith("PCRIndex:"):
            pcr = int(line.split(":")[1])
        elif line.startswith("AlgorithmId:"):
            algorithm = line.split(":")[1].strip()
        elif line.startswith("Digest:") and pcr == 9 and algorithm == "sha256":
            digests.add(line.split(":")[1].strip().strip('"'))
    return digests


def check_tpm(work, spec, d):
    if "tpm.log" not in d:
        raise Failure("no TPM event log reached the kernel")
    digests = pcr9_sha256_digests(work, d["tpm.log"])
    # The load options as the firmware hands them over: UTF-16 with their
    # terminating zero.
    wanted = {"load options": (spec["tpm"] + "\0").encode("utf-16-le")}
    if spec["initrd"]:
        wanted["RAM disk"] = ramdisk_bytes()
    for what, data in wanted.items():
        if hashlib.sha256(data).hexdigest() not in digests:
            raise Failure("no PCR 9 event with the SHA-256 of the %s (PCR 9 digests: %s)" % (what, sorted(digests)))


def main(argv):
    if argv[1:] == ["--list"]:
        print(";".join(CASES))
        return 0
    build, work, name = argv[1:4]
    spec = CASES[name]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    status, text, output, cmd = boot(build, work, spec)
    lines = [l for l in text.replace("\r", "").split("\n")
             if re.match(r"^(EFI stub|efi-loader|BdsDxe|probe\.|handover\.|page\.(loader|cmdline|random)|ramdisk\.|kernel\.)", l)
             or "Access Denied" in l]
    print("\n".join(l[:200] for l in lines))
    try:
        check(spec, status, text)
    except Failure as f:
        print("command: " + cmd)
        if output.strip():
            print("qemu: " + output.strip())
        print("FAIL (%s): %s" % (name, f))
        return 1
    if spec["expect"] == "pass":
        print("boot time (QEMU start to the probe's exit): %.1f s" % spec["elapsed"])
    print("PASS (%s)" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
