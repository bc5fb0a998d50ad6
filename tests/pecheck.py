#!/usr/bin/env python3
"""Checks the Windows executables of a build folder without running them:
machine and word size, GUI or console, that they import nothing but the
system's own DLLs (one self-contained file each), and that launcher.exe
carries its manifest and every resource it reads at run time.

launcher.exe runs elevated from a folder other users may write to, and
Windows looks for an imported DLL in the exe's own folder first unless it is
one of the KnownDLLs: its load-time imports must all be KnownDLLs, and every
other system DLL it uses is delay-loaded (from the system folder only, by the
program itself). setsmith.exe and game.exe are not elevated: the system DLLs
they import at load time are not checked against the KnownDLLs.

    tests/pecheck.py BUILD_DIR...      (build/win32, build/win64)
"""
import os
import struct
import sys

MACHINES = {0x14C: ("i386", 0x10B), 0x8664: ("x86-64", 0x20B)}
SUBSYSTEMS = {2: "GUI", 3: "console"}
RT_ICON, RT_STRING, RT_RCDATA, RT_GROUP_ICON, RT_MANIFEST = 3, 6, 10, 14, 24

# DLLs every Windows since 7 has; anything else (the C++ runtime, threads,
# our libraries) must be linked in.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll", "ole32.dll",
    "oleaut32.dll", "comctl32.dll", "msimg32.dll", "ws2_32.dll", "crypt32.dll", "bcrypt.dll",
    "msvcrt.dll", "shlwapi.dll", "winmm.dll", "version.dll", "imm32.dll", "comdlg32.dll",
    "secur32.dll", "iphlpapi.dll", "normaliz.dll", "wldap32.dll", "rpcrt4.dll", "mswsock.dll",
    "userenv.dll", "dnsapi.dll", "urlmon.dll", "uxtheme.dll",
}

# The KnownDLLs of every Windows the launcher runs on (7 and later): the
# values of HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs,
# which the loader always maps from the system folder, with what they pull in
# ("Dynamic-link library search order", Microsoft Learn, "Known DLLs"). Only
# the names both lists hold: Windows 7's (as dumped from a Windows 7 registry
# in github.com/tq5124/autorunForWindow, py/output/knownDlls.js; it also has
# iertutil, lpk, urlmon, usp10 and wininet, which later versions dropped) and
# Windows 10 and 11's (which add combase, coml2, gdiplus and shcore, none of
# them known, or even present, on Windows 7). ntdll.dll is mapped into every
# process before any import is resolved.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "comdlg32.dll", "difxapi.dll", "gdi32.dll", "imagehlp.dll",
    "imm32.dll", "kernel32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll", "nsi.dll", "ole32.dll",
    "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll", "setupapi.dll", "shell32.dll",
    "shlwapi.dll", "user32.dll", "wldap32.dll", "ws2_32.dll", "ntdll.dll",
}

DLATTR_RVA = 1


class PE:
    def __init__(self, path):
        self.path = path
        self.data = open(path, "rb").read()
        d = self.data
        if d[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        if d[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        self.machine, nsections, _, _, _, opt_size, self.characteristics = struct.unpack_from("<HHIIIHH", d, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", d, opt)[0]
        self.subsystem = struct.unpack_from("<H", d, opt + 68)[0]
        if self.magic == 0x10B:
            self.image_base = struct.unpack_from("<I", d, opt + 28)[0]
        else:
            self.image_base = struct.unpack_from("<Q", d, opt + 24)[0]
        self.image_size = struct.unpack_from("<I", d, opt + 56)[0]
        dirs = opt + (96 if self.magic == 0x10B else 112)
        count = struct.unpack_from("<I", d, dirs - 4)[0]
        self.dirs = [struct.unpack_from("<II", d, dirs + 8 * i) for i in range(count)]
        self.sections = []
        sec = opt + opt_size
        for i in range(nsections):
            _, vsize, va, rawsize, rawptr = struct.unpack_from("<8sIIII", d, sec + 40 * i)
            self.sections.append((va, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError("RVA %#x outside every section" % rva)

    def cstring(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("ascii", "replace")

    def imports(self):
        rva, size = self.dirs[1]
        out = []
        if not rva:
            return out
        at = self.offset(rva)
        while True:
            fields = struct.unpack_from("<IIIII", self.data, at)
            if not any(fields):
                return out
            out.append(self.cstring(fields[3]).lower())
            at += 20

    def delay_imports(self):
        """The delay-load descriptors: [(DLL name in lower case, [function
        names, "#n" for an ordinal], number of slots that point nowhere)].
        GNU ld leaves the delay-import directory empty (the descriptors that
        dlltool's delay-load libraries bring sit in .text, and the helper is
        handed them directly), so every aligned place of every section is
        tried: a descriptor takes RVAs (attribute 1), its name is a DLL's
        file name, and its name table starts with an import by name or
        ordinal."""
        found = []
        thunk = 4 if self.magic == 0x10B else 8
        for _, size, raw in self.sections:
            end = min(raw + size, len(self.data)) - 32
            for at in range(raw, end + 1, 4):
                attrs, name, hmod, iat, int_ = struct.unpack_from("<5I", self.data, at)
                if attrs != DLATTR_RVA or not (name and hmod and iat and int_):
                    continue
                dll = self._dll_name(name)
                functions = self._import_names(int_, thunk) if dll else None
                if functions:
                    found.append((dll, functions, self._empty_slots(iat, len(functions), thunk)))
        return found

    def _dll_name(self, rva):
        try:
            at = self.offset(rva)
        except ValueError:
            return None
        text = self.data[at:at + 64].split(b"\0", 1)[0]
        if not text.lower().endswith(b".dll") or not all(32 < c < 127 for c in text):
            return None
        return text.decode("ascii").lower()

    def _thunks(self, rva, thunk):
        at = self.offset(rva)
        while at + thunk <= len(self.data):
            value = int.from_bytes(self.data[at:at + thunk], "little")
            if not value:
                return
            yield value
            at += thunk

    def _import_names(self, rva, thunk):
        """The names a name table lists, or None when it is not one."""
        names = []
        try:
            for value in self._thunks(rva, thunk):
                if value >> (8 * thunk - 1):
                    names.append("#%d" % (value & 0xFFFF))
                    continue
                name = self.cstring(value + 2)
                if not name.isidentifier():
                    return None
                names.append(name)
        except ValueError:
            return None
        return names or None

    def _empty_slots(self, rva, count, thunk):
        """Slots of a delay-load address table that do not hold an address
        inside the image: before the first call each one must lead to the
        loader stub, and a call through an empty one jumps to nowhere."""
        empty = 0
        at = self.offset(rva)
        for k in range(count):
            value = int.from_bytes(self.data[at + k * thunk:at + (k + 1) * thunk], "little")
            empty += not self.image_base <= value < self.image_base + self.image_size
        return empty

    def icon_group(self):
        """The first icon group, the one Explorer, the taskbar and shortcuts
        show: its name and [(width, height, image bytes or None)], or None."""
        res = self.resources()
        groups = res.get(RT_GROUP_ICON, {})
        if not groups:
            return None
        # The resource directory lists named entries first, then ids in order.
        name = sorted(groups, key=lambda n: (isinstance(n, int), n))[0]
        data = groups[name]
        count = struct.unpack_from("<H", data, 4)[0] if len(data) >= 6 else 0
        images = []
        for k in range(count):
            if 6 + 14 * k + 14 > len(data):
                break
            w, h, _, _, _, _, size, rid = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * k)
            image = res.get(RT_ICON, {}).get(rid)
            images.append((w or 256, h or 256, image if image is not None and len(image) == size else None))
        return name, images

    def resources(self):
        """{type: {name: bytes}}; types and names are ints or upper-case
        strings; the first language of each."""
        rva, _ = self.dirs[2]
        if not rva:
            return {}
        base = self.offset(rva)

        def entries(at):
            named, ids = struct.unpack_from("<HH", self.data, at + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, at + 16 + 8 * i)
                if name & 0x80000000:
                    o = base + (name & 0x7FFFFFFF)
                    n = struct.unpack_from("<H", self.data, o)[0]
                    name = self.data[o + 2:o + 2 + 2 * n].decode("utf-16-le").upper()
                yield name, target

        out = {}
        for rtype, t in entries(base):
            for name, n in entries(base + (t & 0x7FFFFFFF)):
                _, leaf = next(entries(base + (n & 0x7FFFFFFF)))
                data_rva, size = struct.unpack_from("<II", self.data, base + leaf)
                at = self.offset(data_rva)
                out.setdefault(rtype, {})[name] = self.data[at:at + size]
        return out


def check(path, machine, subsystem, problems):
    pe = PE(path)
    name = os.path.basename(path)
    want_machine = {"i386": 0x14C, "x86-64": 0x8664}[machine]
    if pe.machine != want_machine or pe.magic != MACHINES[want_machine][1]:
        problems.append("%s: machine %#x, magic %#x, not %s" % (name, pe.machine, pe.magic, machine))
    if SUBSYSTEMS.get(pe.subsystem) != subsystem:
        problems.append("%s: subsystem %s, not %s" % (name, pe.subsystem, subsystem))
    foreign = [dll for dll in pe.imports() if dll not in SYSTEM_DLLS and not dll.startswith("api-ms-win-")]
    if foreign:
        problems.append("%s: imports DLLs that Windows does not have: %s" % (name, ", ".join(foreign)))
    return pe


def check_launcher(pe, machine, problems):
    # Loaded before wWinMain runs, looked for in the exe's folder first
    # unless known to the loader.
    planted = [dll for dll in pe.imports() if dll not in KNOWN_DLLS]
    if planted:
        problems.append("launcher.exe: imports at load time DLLs that are not KnownDLLs: %s" % ", ".join(planted))
    delayed = pe.delay_imports()
    foreign = [dll for dll, _, _ in delayed if dll not in SYSTEM_DLLS]
    if foreign:
        problems.append("launcher.exe: delay-loads DLLs that are not the system's: %s" % ", ".join(foreign))
    # GNU ld for i686 drops the stub of a delay-loaded function that is only
    # called through its __imp_ pointer unless the link asks for it by name.
    for dll, functions, empty in delayed:
        if empty:
            problems.append("launcher.exe: %d of the %d delay-loaded functions of %s lead nowhere" %
                            (empty, len(functions), dll))
    res = pe.resources()
    manifest = res.get(RT_MANIFEST, {}).get(1, b"")
    arch = b'processorArchitecture="%s"' % (b"x86" if machine == "i386" else b"amd64")
    for needle in (arch, b'level="requireAdministrator"', b"Microsoft.Windows.Common-Controls", b'version="6.0.0.0"',
                   b"{e2011457-1546-43c5-a5fe-008deee3d3f0}", b"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"):
        if needle not in manifest:
            problems.append("launcher.exe: the manifest lacks %s" % needle.decode())
    rcdata = res.get(RT_RCDATA, {})
    for rid in (1, 64832, "CAMBRIA", "LINKS", "DESIGN_CLOSE_UP", "DESIGN_BAR_FILL"):
        if not rcdata.get(rid):
            problems.append("launcher.exe: RCDATA %s is missing" % rid)
    if not rcdata.get("CAMBRIA", b"").startswith(b"\0\1\0\0"):
        problems.append("launcher.exe: the font resource is not a TrueType font")
    # The icon: group 1 (which the window class loads) comes first, every
    # image it names is there, and the sizes of the taskbar and of
    # Explorer's lists are drawn, not shrunk.
    group = pe.icon_group()
    if group is None:
        problems.append("launcher.exe: no icon group")
    else:
        name, images = group
        if name != 1:
            problems.append("launcher.exe: the first icon group is %r, not 1" % (name,))
        if any(image is None for _, _, image in images):
            problems.append("launcher.exe: the icon group names images that are missing")
        sizes = {(w, h) for w, h, _ in images}
        for need in ((16, 16), (32, 32), (48, 48)):
            if need not in sizes:
                problems.append("launcher.exe: the icon has no %dx%d image" % need)
    # Texts 0-17 and 100-117 live in string blocks 1-2 and 7-8.
    missing = [b for b in (1, 2, 7, 8) if b not in res.get(RT_STRING, {})]
    if missing:
        problems.append("launcher.exe: string table blocks %s are missing" % missing)


def check_build(build):
    """The problems of a build folder's executables; empty when all is well."""
    pe = PE(os.path.join(build, "launcher.exe"))
    machine = MACHINES.get(pe.machine, ("unknown", 0))[0]
    problems = []
    if os.path.basename(os.path.normpath(build)) == "win32" and machine != "i386":
        problems.append("%s must hold the shipped 32-bit build, not %s" % (build, machine))
    check(os.path.join(build, "launcher.exe"), machine, "GUI", problems)
    check_launcher(pe, machine, problems)
    check(os.path.join(build, "setsmith.exe"), machine, "console", problems)
    check(os.path.join(build, "game.exe"), machine, "GUI", problems)
    return problems


def main():
    status = 0
    for build in sys.argv[1:]:
        problems = check_build(build)
        for p in problems:
            print("pecheck: " + p)
        pe = PE(os.path.join(build, "launcher.exe"))
        print("pecheck: %s: launcher.exe, setsmith.exe and game.exe are %s %s, %s" %
              (build, "PE32" if pe.magic == 0x10B else "PE32+", MACHINES.get(pe.machine, ("unknown",))[0],
               "with problems" if problems else "self-contained, manifest and resources present"))
        print("pecheck: %s: launcher.exe loads %s at start and delay-loads %s" %
              (build, ", ".join(sorted(pe.imports())),
               ", ".join("%s (%d functions)" % (dll, len(f)) for dll, f, _ in pe.delay_imports()) or "nothing"))
        status |= bool(problems)
    return status


if __name__ == "__main__":
    sys.exit(main())
