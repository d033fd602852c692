"""An ELF library as binutils' readelf reads it: the facts the project promises of its Linux libraries, read once.

    python3.13 -m tools.elf LIBRARY

prints them. readelf reads an ELF file of any architecture, so the aarch64
builds are read here as the x86_64 ones are.
"""
import dataclasses
import json
import re
import sys
from pathlib import Path

from tools import find_program, run_bounded


@dataclasses.dataclass
class Symbol:
    name: str
    size: int
    kind: str       # FUNC, OBJECT, NOTYPE, ...
    binding: str    # LOCAL, GLOBAL, WEAK
    visibility: str
    defined: bool


@dataclasses.dataclass
class Elf:
    path: Path
    needed: list            # DT_NEEDED, in order
    dynamic_symbols: list   # of Symbol: .dynsym
    symbols: list           # of Symbol: .symtab (empty once stripped)
    sections: dict          # name: size in bytes
    segments: list          # program header types, in order
    flags: list             # DT_FLAGS and DT_FLAGS_1 words

    @property
    def exports(self):
        """What the library offers the loader: its defined, visible global and weak dynamic symbols."""
        return [s.name for s in self.dynamic_symbols if s.defined and s.binding in ("GLOBAL", "WEAK")
                and s.visibility in ("DEFAULT", "PROTECTED")]

    @property
    def undefined(self):
        """What the library asks of the loader: its undefined dynamic symbols, versions as readelf shows them."""
        return [s.name for s in self.dynamic_symbols if not s.defined and s.name]

    @property
    def init_array(self):
        """Bytes of .init_array: a pointer's worth per function run when the library is loaded."""
        return self.sections.get(".init_array", 0)

    @property
    def relro(self):
        return "GNU_RELRO" in self.segments

    @property
    def bind_now(self):
        return "BIND_NOW" in self.flags or "NOW" in self.flags

    def symbol_sizes(self, name_part):
        """Sizes of the .symtab symbols whose names contain name_part."""
        return [s.size for s in self.symbols if name_part in s.name]


def readelf(*args):
    return run_bounded([find_program("readelf", "apt-get install binutils"), "-W", *args], timeout=120,
                       check=True).stdout


# Num: Value Size Type Bind Vis Ndx Name
# (readelf -W: one symbol a line; a versioned name reads name@VERSION, with the version's index after it.)
SYMBOL = re.compile(r"^[ \t]*\d+:[ \t]+[0-9a-f]+[ \t]+(\d+|0x[0-9a-f]+)[ \t]+(\w+)[ \t]+(\w+)[ \t]+(\w+)[ \t]+(\S+)"
                    r"(?:[ \t]+(\S+))?", re.M)


def symbol_table(text):
    """{table name: [Symbol]} of readelf -s's output."""
    tables = {}
    for block in re.split(r"^Symbol table '", text, flags=re.M)[1:]:
        name = block.split("'", 1)[0]
        tables[name] = [Symbol(name=m.group(6) or "", size=int(m.group(1), 0), kind=m.group(2), binding=m.group(3),
                               visibility=m.group(4), defined=m.group(5) != "UND")
                        for m in SYMBOL.finditer(block)]
    return tables


def read(path):
    """The library's ELF facts. Raises Unavailable when readelf is missing."""
    path = Path(path)
    dynamic = readelf("-d", path)
    symbols = symbol_table(readelf("-s", path))
    sections = {m.group(1): int(m.group(2), 16) for m in
                re.finditer(r"^\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)", readelf("-S", path),
                            re.M)}
    headers = readelf("-l", path)
    segments = re.findall(r"^\s+([A-Z_]+)\s+0x", headers.split("Program Headers:", 1)[-1], re.M)
    flags = [word for line in re.findall(r"\((?:FLAGS|FLAGS_1)\)\s+(?:Flags:)?(.*)", dynamic) for word in line.split()]
    return Elf(path=path, needed=re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic),
               dynamic_symbols=symbols.get(".dynsym", []), symbols=symbols.get(".symtab", []),
               sections=sections, segments=segments, flags=flags)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    facts = read(sys.argv[1])
    print(json.dumps({"needed": facts.needed, "exports": facts.exports, "undefined": facts.undefined,
                      "init_array": facts.init_array, "relro": facts.relro, "bind_now": facts.bind_now}, indent=1))
