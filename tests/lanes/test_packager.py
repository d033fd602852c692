"""The library as a distribution's package build leaves it (nox -s packager passes it as --product): one export,
nothing run at load time, only libc needed, its relocations read-only after load and bound at once."""
from tools.release import elf
from tools.lanes.build import packager_flags


def test_promises_hold_under_the_packagers_flags(build, report):
    library, baseline = elf.read(build.product), elf.read(build.baseline)
    report(f"packager build ({packager_flags()['CXXFLAGS']}): NEEDED {library.needed or 'none'}, "
           f"exports {library.exports}, .init_array {library.init_array} bytes (the C baseline's "
           f"{baseline.init_array}), RELRO {library.relro}, BIND_NOW {library.bind_now}")
    assert library.exports == ["PyInit_vostrimel"]
    # -fstack-protector-strong's canary check is libc's __stack_chk_fail: libc, which every interpreter has
    # loaded already, and nothing else.
    assert set(library.needed) <= {"libc.so.6"}, library.needed
    assert library.init_array == baseline.init_array
    assert library.relro and library.bind_now
