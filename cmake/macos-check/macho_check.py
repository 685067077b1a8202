#!/usr/bin/env python3
"""Reads a program linked for macOS on Apple silicon (with llvm-objdump and llvm-nm) and fails
unless it is an arm64 executable with a two-level namespace, carries an ad-hoc code signature
as Apple's linker writes it (whose page hashes match the file, as the kernel checks before it
runs the program), loads exactly the given libraries and takes every undefined symbol from one
of them. The C++ runtime counts among them only when it is linked in as a library; otherwise
the program must carry it.

Usage: macho_check.py PROGRAM LIBRARY...   (install names: /usr/lib/libSystem.B.dylib, ...)"""

import hashlib
import os
import re
import struct
import subprocess
import sys

DYLIB_COMMANDS = {"LC_LOAD_DYLIB", "LC_LOAD_WEAK_DYLIB", "LC_REEXPORT_DYLIB",
                  "LC_LAZY_LOAD_DYLIB", "LC_LOAD_UPWARD_DYLIB"}
EMBEDDED_SIGNATURE = 0xFADE0CC0
CODE_DIRECTORY = 0xFADE0C02
SIGNATURE_SLOT = 0x10000  # the wrapped CMS signature of an identity
ADHOC = 0x2
LINKER_SIGNED = 0x20000
SHA256 = 2
# Every C++ program that can throw reaches these two.
CXX_RUNTIME = ["___gxx_personality_v0", "___cxa_throw"]


def tool(*args):
    return subprocess.run(args, capture_output=True, text=True, check=True).stdout


def short_name(install_name):
    """The name llvm-nm gives a library: libSystem for /usr/lib/libSystem.B.dylib."""
    return os.path.basename(install_name).split(".")[0]


def load_commands(program):
    """Each load command as a dict of its fields, in file order."""
    commands = []
    for line in tool("llvm-objdump", "--macho", "--private-headers", program).splitlines():
        if line.startswith("Load command "):
            commands.append({})
        elif commands:
            field = line.split(None, 1)
            if len(field) == 2:
                commands[-1].setdefault(field[0], field[1].strip())
    return commands


def signature_faults(program, command):
    """What keeps the signature from being an ad-hoc one that matches the file."""
    with open(program, "rb") as f:
        data = f.read()
    offset, size = int(command["dataoff"]), int(command["datasize"])
    blob = data[offset:offset + size]
    if len(blob) != size or size < 12:
        return ["the code signature lies outside the file"]
    magic, _, count = struct.unpack(">III", blob[:12])
    if magic != EMBEDDED_SIGNATURE:
        return ["the code signature is no embedded signature (magic %#x)" % magic]
    slots = dict(struct.unpack(">II", blob[12 + 8 * i:20 + 8 * i]) for i in range(count))
    if SIGNATURE_SLOT in slots:
        wrapper = slots[SIGNATURE_SLOT]
        # An empty wrapper (its 8-byte header alone) is still ad hoc.
        if struct.unpack(">I", blob[wrapper + 4:wrapper + 8])[0] > 8:
            return ["the code signature is signed by an identity, not ad hoc"]
    if 0 not in slots:
        return ["the code signature has no code directory"]
    cd = blob[slots[0]:]
    (cd_magic, _, _, flags, hash_offset, _, _, code_slots, code_limit, hash_size, hash_type, _,
     page_shift) = struct.unpack(">IIIIIIIIIBBBB", cd[:40])
    if cd_magic != CODE_DIRECTORY:
        return ["the code directory's magic is %#x" % cd_magic]
    faults = []
    if flags & (ADHOC | LINKER_SIGNED) != ADHOC | LINKER_SIGNED:
        faults.append("the code directory's flags are %#x, not ad hoc and linker-signed" % flags)
    if hash_type != SHA256 or hash_size != 32:
        return faults + ["the code directory hashes with type %d, not SHA-256" % hash_type]
    page = 1 << page_shift
    if code_limit != offset or code_slots != (code_limit + page - 1) // page:
        faults.append("the code directory covers %d bytes in %d pages, the file's code is %d"
                      % (code_limit, code_slots, offset))
    for i in range(code_slots):
        start = i * page
        expected = cd[hash_offset + 32 * i:hash_offset + 32 * (i + 1)]
        if hashlib.sha256(data[start:min(start + page, code_limit)]).digest() != expected:
            faults.append("page %d of the file does not match its hash in the signature" % i)
            break
    return faults


def faults_of(program, libraries):
    faults = []
    header = tool("llvm-objdump", "--macho", "--private-header", program).splitlines()
    fields = header[-1].split() if header else []
    if fields[1:2] != ["ARM64"] or fields[4:5] != ["EXECUTE"]:
        faults.append("not an arm64 executable: %s" % " ".join(fields[:5]))
    if "TWOLEVEL" not in fields:
        faults.append("its symbols are looked up in a flat namespace, not bound to a library")

    commands = load_commands(program)
    loaded = [re.sub(r" \(offset \d+\)$", "", c["name"]) for c in commands
              if c.get("cmd") in DYLIB_COMMANDS]
    if sorted(loaded) != sorted(libraries):
        faults.append("it loads %s; expected exactly %s" % (", ".join(loaded) or "nothing",
                                                            ", ".join(libraries)))
    signatures = [c for c in commands if c.get("cmd") == "LC_CODE_SIGNATURE"]
    if len(signatures) != 1:
        faults.append("it has %d code signature load commands (LC_CODE_SIGNATURE), not 1"
                      % len(signatures))
    else:
        faults += signature_faults(program, signatures[0])

    names = [short_name(library) for library in libraries]
    defined, imported, outside = set(), {name: set() for name in names}, {}
    for line in tool("llvm-nm", "-m", program).splitlines():
        symbol = re.search(r" external (\S+)", line)
        if not symbol:
            continue
        if "(undefined)" not in line:
            defined.add(symbol.group(1))
            continue
        source = re.search(r"\(from ([^)]+)\)", line)
        library = source.group(1) if source else "no library (looked up at run time)"
        (imported if library in imported else outside).setdefault(library, set()).add(
            symbol.group(1))
    for library, symbols in sorted(outside.items()):
        faults.append("undefined symbols from %s: %s" % (library, ", ".join(sorted(symbols))))
    for symbol in CXX_RUNTIME:
        if symbol not in defined and not any(symbol in s for s in imported.values()):
            faults.append("it carries no C++ runtime (%s), nor takes it from a library" % symbol)
    runtime = "inside" if all(s in defined for s in CXX_RUNTIME) else "from a library"
    summary = "arm64, ad-hoc signed, imports %s, C++ runtime %s" % (
        ", ".join("%d from %s" % (len(imported[n]), n) for n in names), runtime)
    return faults, summary


def main():
    program, *libraries = sys.argv[1:]
    faults, summary = faults_of(program, libraries)
    for fault in faults:
        print("%s: %s" % (program, fault), file=sys.stderr)
    if not faults:
        print("%s: %s" % (program, summary))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
