"""A Mach-O bundle's code signature read and checked against the file's own bytes: what arm64 macOS verifies
before it maps a page.

    python3.13 -m tools.release.macho BUNDLE

prints the signature's facts, or why it is not valid (exit 1).

Read from the format alone (Apple's cs_blobs.h layout): the LC_CODE_SIGNATURE
load command points at a SuperBlob, big-endian, whose CodeDirectory holds one
hash per page of the file up to codeLimit. Hand-written: the Mach-O readers on
PyPI read load commands, and none checks a CodeDirectory's page hashes
against the file's bytes, which is what a Mac does.
"""
import dataclasses
import hashlib
import struct
import sys
from pathlib import Path

MH_MAGIC_64 = 0xFEEDFACF
LC_SEGMENT_64 = 0x19
LC_CODE_SIGNATURE = 0x1D
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CS_ADHOC = 0x2
# The hash types a CodeDirectory names, and their digests' sizes.
HASHES = {1: ("sha1", 20), 2: ("sha256", 32), 3: ("sha256", 20), 4: ("sha384", 48)}


class InvalidSignature(Exception):
    """The bundle has no code signature, or one its bytes do not match; the message says which."""


@dataclasses.dataclass
class Signature:
    identifier: str
    flags: int
    hash_type: str
    page_size: int
    code_limit: int
    pages: int              # code slots, each checked

    @property
    def adhoc(self):
        return bool(self.flags & CS_ADHOC)


def load_commands(data):
    """[(cmd, offset of the command)] of a 64-bit little-endian Mach-O file."""
    if len(data) < 32 or struct.unpack_from("<I", data)[0] != MH_MAGIC_64:
        raise InvalidSignature("not a 64-bit Mach-O file")
    ncmds, = struct.unpack_from("<I", data, 16)
    commands, offset = [], 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, offset)
        commands.append((cmd, offset))
        offset += size
    return commands


def section(data, segment, name):
    """(file offset, size) of a section of a 64-bit Mach-O file. Raises KeyError when it has none such."""
    for cmd, offset in load_commands(data):
        if cmd != LC_SEGMENT_64:
            continue
        nsects, = struct.unpack_from("<I", data, offset + 64)
        for i in range(nsects):
            at = offset + 72 + 80 * i
            sectname, segname = (struct.unpack_from("16s", data, at + k)[0].rstrip(b"\0").decode() for k in (0, 16))
            if (segname, sectname) == (segment, name):
                size, file_offset = struct.unpack_from("<QI", data, at + 40)
                return file_offset, size
    raise KeyError(f"{segment},{name}")


def signature(path):
    """The bundle's code signature, every page hash checked against the file's bytes. Raises InvalidSignature."""
    data = Path(path).read_bytes()
    found = [offset for cmd, offset in load_commands(data) if cmd == LC_CODE_SIGNATURE]
    if len(found) != 1:
        raise InvalidSignature(f"{len(found)} LC_CODE_SIGNATURE commands")
    data_offset, data_size = struct.unpack_from("<II", data, found[0] + 8)
    blob = data[data_offset:data_offset + data_size]
    if len(blob) != data_size or data_offset + data_size > len(data):
        raise InvalidSignature("the signature lies past the end of the file")
    magic, _, count = struct.unpack_from(">III", blob)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        raise InvalidSignature(f"the signature is no SuperBlob (magic {magic:#x})")
    slots = dict(struct.unpack_from(">II", blob, 12 + 8 * i) for i in range(count))
    if CSSLOT_CODEDIRECTORY not in slots:
        raise InvalidSignature("the SuperBlob holds no CodeDirectory")
    directory = blob[slots[CSSLOT_CODEDIRECTORY]:]
    (magic, _, _, flags, hash_offset, ident_offset, _, code_slots, code_limit, hash_size, hash_type, _,
     page_shift) = struct.unpack_from(">IIIIIIIIIBBBB", directory)
    if magic != CSMAGIC_CODEDIRECTORY:
        raise InvalidSignature(f"the CodeDirectory's magic is {magic:#x}")
    if hash_type not in HASHES or HASHES[hash_type][1] != hash_size:
        raise InvalidSignature(f"hash type {hash_type} of {hash_size} bytes")
    # Everything before the signature is signed, nothing after it.
    if code_limit != data_offset:
        raise InvalidSignature(f"codeLimit {code_limit} is not where the signature starts, {data_offset}")
    page_size = 1 << page_shift
    if code_slots != -(-code_limit // page_size):
        raise InvalidSignature(f"{code_slots} page hashes for {code_limit} bytes in pages of {page_size}")
    name, digest_size = HASHES[hash_type]
    for page in range(code_slots):
        chunk = data[page * page_size:min((page + 1) * page_size, code_limit)]
        stored = directory[hash_offset + page * hash_size:hash_offset + (page + 1) * hash_size]
        if hashlib.new(name, chunk).digest()[:digest_size] != stored:
            raise InvalidSignature(f"page {page} (bytes {page * page_size} to {page * page_size + len(chunk)}) "
                                   "does not match its hash")
    identifier = directory[ident_offset:directory.index(b"\0", ident_offset)].decode()
    return Signature(identifier, flags, name, page_size, code_limit, code_slots)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    try:
        print(signature(sys.argv[1]))
    except InvalidSignature as e:
        raise SystemExit(f"{sys.argv[1]}: {e}")
