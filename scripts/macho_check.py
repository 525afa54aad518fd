#!/usr/bin/env python3
"""Checks Mach-O files of the macOS cross-build by reading their headers.

  macho_check.py executable MIN_VERSION FILE...  x86_64 executables whose minimum macOS is MIN_VERSION
  macho_check.py no-cxx-runtime OBJECT...         objects needing no symbol of the C++ runtime
  macho_check.py restricted FILE...               executables with a __RESTRICT,__restrict section,
                                                  for which dyld ignores DYLD_* variables
"""
import struct
import sys

MH_MAGIC_64 = 0xFEEDFACF
CPU_TYPE_X86_64 = 0x01000007
MH_OBJECT, MH_EXECUTE = 1, 2
LC_SYMTAB, LC_SEGMENT_64, LC_VERSION_MIN_MACOSX, LC_BUILD_VERSION = 0x2, 0x19, 0x24, 0x32
PLATFORM_MACOS = 1
# Undefined symbols that only the C++ runtime (libc++, libc++abi, the unwinder)
# defines; Mach-O puts an underscore before every C name.
CXX_RUNTIME_PREFIXES = ("__Z", "___cxa_", "___cxx", "___gxx_personality", "___dynamic_cast", "__Unwind_")


def load_commands(data):
    magic, cputype, _, filetype, ncmds, _, _, _ = struct.unpack_from("<IiiIIIII", data, 0)
    if magic != MH_MAGIC_64:
        raise ValueError("not a 64-bit little-endian Mach-O file")
    commands, offset = [], 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, offset)
        commands.append((cmd, offset))
        offset += size
    return cputype, filetype, commands


def version_text(packed):
    return "%d.%d" % (packed >> 16, (packed >> 8) & 0xFF) + ("" if packed & 0xFF == 0 else ".%d" % (packed & 0xFF))


def minimum_macos(data, commands):
    for cmd, offset in commands:
        if cmd == LC_BUILD_VERSION:
            platform, minos = struct.unpack_from("<II", data, offset + 8)
            if platform == PLATFORM_MACOS:
                return version_text(minos)
        elif cmd == LC_VERSION_MIN_MACOSX:
            (version,) = struct.unpack_from("<I", data, offset + 8)
            return version_text(version)
    return None


def check_executable(path, wanted):
    data = open(path, "rb").read()
    cputype, filetype, commands = load_commands(data)
    minos = minimum_macos(data, commands)
    problems = []
    if cputype != CPU_TYPE_X86_64:
        problems.append("CPU type %#x, not x86_64" % cputype)
    if filetype != MH_EXECUTE:
        problems.append("file type %d, not an executable" % filetype)
    if minos != wanted:
        problems.append("minimum macOS %s, not %s" % (minos, wanted))
    print("%s: Mach-O x86_64 executable, minimum macOS %s%s" % (path, minos, " -- " + "; ".join(problems) if problems else ""))
    return not problems


def name16(raw):
    return raw.split(b"\0", 1)[0].decode("ascii", "replace")


def sections(data, commands):
    """(segment, section) names of every LC_SEGMENT_64; a segment without sections as (segment, None)."""
    found = []
    for cmd, offset in commands:
        if cmd != LC_SEGMENT_64:
            continue
        segname = name16(data[offset + 8:offset + 24])
        (nsects,) = struct.unpack_from("<I", data, offset + 64)
        if nsects == 0:
            found.append((segname, None))
        for i in range(nsects):
            at = offset + 72 + 80 * i  # segment_command_64, then section_64 entries
            found.append((segname, name16(data[at:at + 16])))
    return found


def check_restricted(path):
    data = open(path, "rb").read()
    _, filetype, commands = load_commands(data)
    problems = []
    if filetype != MH_EXECUTE:
        problems.append("file type %d, not an executable" % filetype)
    if ("__RESTRICT", "__restrict") not in sections(data, commands):
        problems.append("no __RESTRICT,__restrict section: dyld would honour DYLD_* variables")
    print("%s: %s" % (path, "; ".join(problems) or "__RESTRICT,__restrict section present"))
    return not problems


def undefined_symbols(data, commands):
    for cmd, offset in commands:
        if cmd == LC_SYMTAB:
            symoff, nsyms, stroff, _ = struct.unpack_from("<IIII", data, offset + 8)
            names = []
            for i in range(nsyms):
                strx, ntype, _, _, _ = struct.unpack_from("<IBBHQ", data, symoff + 16 * i)
                if ntype & 0xE0 == 0 and ntype & 0x0E == 0 and ntype & 0x01:  # no debug entry, undefined, external
                    end = data.index(b"\0", stroff + strx)
                    names.append(data[stroff + strx:end].decode())
            return names
    return []


def check_no_cxx_runtime(path):
    data = open(path, "rb").read()
    cputype, filetype, commands = load_commands(data)
    if cputype != CPU_TYPE_X86_64 or filetype != MH_OBJECT:
        print("%s: not an x86_64 Mach-O object" % path)
        return False
    undefined = undefined_symbols(data, commands)
    runtime = [name for name in undefined if name.startswith(CXX_RUNTIME_PREFIXES)]
    print("%s: undefined: %s" % (path, " ".join(undefined) or "none"))
    if runtime:
        print("%s: needs the C++ runtime: %s" % (path, " ".join(runtime)))
    return not runtime


def main(argv):
    if len(argv) >= 4 and argv[1] == "executable":
        results = [check_executable(path, argv[2]) for path in argv[3:]]
    elif len(argv) >= 3 and argv[1] == "no-cxx-runtime":
        results = [check_no_cxx_runtime(path) for path in argv[2:]]
    elif len(argv) >= 3 and argv[1] == "restricted":
        results = [check_restricted(path) for path in argv[2:]]
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
