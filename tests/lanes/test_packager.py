"""The library as a distribution's package build leaves it (nox -s packager passes it as --product): one export,
nothing run at load time, only libc needed, its relocations read-only after load and bound at once."""
import re
import subprocess

from tools.build import packager_flags


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], capture_output=True, text=True, check=True).stdout


def init_array_size(path):
    match = re.search(r"\.init_array\s+\S+\s+\S+\s+\S+\s+([0-9a-f]+)", readelf("-S", str(path)))
    return int(match.group(1), 16) if match else 0


def test_promises_hold_under_the_packagers_flags(build, report):
    dynamic = readelf("-d", str(build.product))
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
    exports = [line.split()[-1] for line in readelf("--dyn-syms", str(build.product)).splitlines()
               if re.search(r"\bGLOBAL\b.*\bDEFAULT\s+\d+\s", line)]
    relro = "GNU_RELRO" in readelf("-l", str(build.product))
    bind_now = bool(re.search(r"\((FLAGS|FLAGS_1)\)\s+Flags:.*\b(BIND_NOW|NOW)\b", dynamic))
    init_array = init_array_size(build.product)
    report(f"packager build ({packager_flags()['CXXFLAGS']}): NEEDED {needed or 'none'}, exports {exports}, "
           f".init_array {init_array} bytes (the C baseline's {init_array_size(build.baseline)}), "
           f"RELRO {relro}, BIND_NOW {bind_now}")
    assert exports == ["PyInit_vostrimel"]
    # -fstack-protector-strong's canary check is libc's __stack_chk_fail: libc, which every interpreter has
    # loaded already, and nothing else.
    assert set(needed) <= {"libc.so.6"}, needed
    assert init_array == init_array_size(build.baseline)
    assert relro and bind_now
