"""An ELF library's facts that the project promises of its Linux libraries, read once, as readelf names them.

    python3.13 -m tools.release.elf LIBRARY

prints them. pyelftools reads an ELF file of any architecture, so the aarch64
builds are read here as the x86_64 ones are.
"""
import dataclasses
import json
import sys
from pathlib import Path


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


# GNU's words for the first OS-specific values, which pyelftools leaves unnamed.
GNU_KINDS = {"STT_LOOS": "IFUNC", "STB_LOOS": "UNIQUE"}


def _kind(value, prefix):
    """readelf's word for a pyelftools enumeration name: STT_FUNC is FUNC, STB_GLOBAL is GLOBAL."""
    value = GNU_KINDS.get(value, value)
    return value[len(prefix):] if isinstance(value, str) and value.startswith(prefix) else str(value)


def _version_names(elf):
    """{version index: name} of the file's needed and defined symbol versions."""
    names = {}
    needed = elf.get_section_by_name(".gnu.version_r")
    for _, auxiliaries in needed.iter_versions() if needed else ():
        for auxiliary in auxiliaries:
            names[auxiliary["vna_other"]] = auxiliary.name
    defined = elf.get_section_by_name(".gnu.version_d")
    for definition, auxiliaries in defined.iter_versions() if defined else ():
        names[definition["vd_ndx"]] = next(iter(auxiliaries)).name
    return names


def _symbols(elf, name, versions=None, names=None):
    """[Symbol] of the section name (none when it is missing), versioned names as readelf spells them:
    name@VERSION asked of another library, name@@VERSION defined (name@VERSION when hidden)."""
    section = elf.get_section_by_name(name)
    if section is None:
        return []
    symbols = []
    for index, symbol in enumerate(section.iter_symbols()):
        defined = symbol["st_shndx"] != "SHN_UNDEF"
        text = symbol.name
        # A section's symbol goes by its section's name.
        if not text and symbol["st_info"]["type"] == "STT_SECTION" and isinstance(symbol["st_shndx"], int):
            text = elf.get_section(symbol["st_shndx"]).name
        # The version index, its top bit set when the version is hidden; 0 and 1 (local, global) are named.
        raw = versions.get_symbol(index)["ndx"] if versions is not None else None
        version = names.get(raw & 0x7FFF) if isinstance(raw, int) else None
        # (A version's own symbol is its name alone.)
        if version is not None and text and text != version:
            text += ("@@" if defined and not raw & 0x8000 else "@") + version
        symbols.append(Symbol(name=text, size=symbol["st_size"], kind=_kind(symbol["st_info"]["type"], "STT_"),
                              binding=_kind(symbol["st_info"]["bind"], "STB_"),
                              visibility=_kind(symbol["st_other"]["visibility"], "STV_"), defined=defined))
    return symbols


def read(path):
    """The library's ELF facts, read with pyelftools (which auditwheel brings): any architecture's file."""
    from elftools.elf.dynamic import DynamicSection
    from elftools.elf.elffile import ELFFile

    path = Path(path)
    with open(path, "rb") as f:
        elf = ELFFile(f)
        dynamic = next((s for s in elf.iter_sections() if isinstance(s, DynamicSection)), None)
        tags = list(dynamic.iter_tags()) if dynamic is not None else []
        flags = []
        for tag in tags:
            if tag.entry.d_tag in ("DT_FLAGS", "DT_FLAGS_1"):
                prefix = "DF_1_" if tag.entry.d_tag == "DT_FLAGS_1" else "DF_"
                flags += [name[len(prefix):] for name, bit in _flag_bits(prefix) if tag.entry.d_val & bit]
        return Elf(path=path, needed=[tag.needed for tag in tags if tag.entry.d_tag == "DT_NEEDED"],
                   dynamic_symbols=_symbols(elf, ".dynsym", elf.get_section_by_name(".gnu.version"),
                                            _version_names(elf)),
                   symbols=_symbols(elf, ".symtab"),
                   sections={s.name: s["sh_size"] for s in elf.iter_sections() if s.name},
                   segments=[_kind(s["p_type"], "PT_") for s in elf.iter_segments()], flags=flags)


def _flag_bits(prefix):
    """(name, bit) of the dynamic flags words' bits pyelftools knows, DF_BIND_NOW and DF_1_NOW among them."""
    from elftools.elf import enums
    table = enums.ENUM_DT_FLAGS_1 if prefix == "DF_1_" else enums.ENUM_DT_FLAGS
    return [(name, bit) for name, bit in table.items() if name.startswith(prefix) and bit]


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    facts = read(sys.argv[1])
    print(json.dumps({"needed": facts.needed, "exports": facts.exports, "undefined": facts.undefined,
                      "init_array": facts.init_array, "relro": facts.relro, "bind_now": facts.bind_now}, indent=1))
