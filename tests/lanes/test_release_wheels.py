"""The release's wheels of the lane's platform (Windows on the windows lane, macOS on the macos lane), built from
the sdist as the release builds them: each one a correct wheel that pip for its platform takes and no other,
with nothing for a repair tool to graft, the same bytes from another folder; planted faults caught."""
import base64
import csv
import hashlib
import io
import re
import shutil
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

from helpers import run_checked
from suite import LANE, obtain, version
from tools import ROOT, find_program, run_bounded
from tools import BuildFailed
from tools.interpreters.cache import cache_root
from tools.lanes.family_wheels import FAMILIES, targets
from tools.release import TARGETS as ALL_TARGETS, unpacked

pytestmark = pytest.mark.skipif(LANE.name not in FAMILIES, reason="runs on the windows and macos lanes")
FAMILY = FAMILIES.get(LANE.name)
TARGETS = targets(FAMILY) if FAMILY else []
PACKAGE = {"quarn/__init__.py", "quarn/py.typed", "quarn/vostrimel.pyi"}
TEST_ONLY = ("_quarn_testing", "_quarn_baseline")


def dist_info():
    return f"quarn-{version()}.dist-info"


def record_faults(archive):
    """What the wheel's RECORD gets wrong about the files beside it."""
    record = f"{dist_info()}/RECORD"
    rows = {row[0]: row[1:] for row in csv.reader(io.StringIO(archive.read(record).decode())) if row}
    files = {n for n in archive.namelist() if not n.endswith("/")}
    faults = [f"RECORD lists {sorted(set(rows) - files)}, not in the wheel"] if set(rows) - files else []
    faults += [f"RECORD leaves out {sorted(files - set(rows))}"] if files - set(rows) else []
    if rows.get(record) != ["", ""]:
        faults.append(f"RECORD's own row is {rows.get(record)}")
    for name in sorted(files & set(rows) - {record}):
        data = archive.read(name)
        digest = "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        if rows[name] != [digest, str(len(data))]:
            faults.append(f"RECORD's row of {name} is {rows[name]}, not {[digest, str(len(data))]}")
    return faults


def build_paths(wheels):
    """Folders of this machine that no file of a wheel may name."""
    return [str(p) for p in (ROOT, wheels.folder, cache_root(), Path.home(), Path(sys.prefix))] + ["/tmp/"]


def wheel_faults(wheel, wheels, target):
    """What is wrong with the wheel of target, as readable lines; none for a sound one."""
    faults = [] if wheel.name == target.filename(version()) else [f"named {wheel.name}"]
    with zipfile.ZipFile(wheel) as archive, tarfile.open(wheels.sdist) as sdist:
        files = {n for n in archive.namelist() if not n.endswith("/")}
        info = dist_info()
        expected = PACKAGE | {FAMILY.library(target.abi)} | {f"{info}/{n}" for n in (
            "METADATA", "WHEEL", "RECORD", "licenses/LICENSE")}
        if files != expected:
            faults.append(f"files {sorted(files - expected)} more, {sorted(expected - files)} missing")
        if [n for n in files if n.split("/")[-1].startswith(TEST_ONLY)]:
            faults.append("a test-only module")
        wheel_file = archive.read(f"{info}/WHEEL").decode() if f"{info}/WHEEL" in files else ""
        tags = re.findall(r"^Tag: (\S+)$", wheel_file, re.M)
        if tags != [f"cp313-{target.abi}-{tag}" for tag in target.platform_tag.split(".")]:
            faults.append(f"tags {tags}")
        if "Root-Is-Purelib: false" not in wheel_file:
            faults.append("purelib")
        pkg_info = sdist.extractfile(next(m for m in sdist.getmembers() if m.name.count("/") == 1
                                          and m.name.endswith("/PKG-INFO"))).read()
        if archive.read(f"{info}/METADATA") != pkg_info:
            faults.append("METADATA is not the sdist's PKG-INFO")
        faults += record_faults(archive)
        # The README in METADATA names paths of its own; every other file names none of this machine's.
        for name in sorted(files - {f"{info}/METADATA"}):
            data = archive.read(name)
            faults += [f"{name} names {path}" for path in build_paths(wheels) if path.encode() in data]
    return faults


@pytest.mark.parametrize("target", TARGETS, ids=lambda t: t.identifier)
def test_each_wheel_is_what_the_release_promises(release_wheels, report, target):
    wheel = release_wheels.wheels[target.identifier]
    assert wheel_faults(wheel, release_wheels, target) == []
    report(f"{wheel.name}: {wheel.stat().st_size} bytes, built from {release_wheels.sdist.name}")


def test_the_family_builds_its_targets_and_withholds_the_rest(release_wheels):
    # The dist folder holds exactly the family's targets, each withheld one has its reason, and none is built.
    assert sorted(p.name for p in (release_wheels.folder / "dist").iterdir()) == \
        sorted(t.filename(version()) for t in TARGETS)
    assert all(reason.strip() for reason in FAMILY.WITHHELD.values())
    for identifier in FAMILY.WITHHELD:
        target = next(t for t in ALL_TARGETS if t.identifier == identifier)
        with pytest.raises(ValueError, match=re.escape(FAMILY.WITHHELD[identifier][:40])):
            FAMILY.build_wheel(target, ROOT, "unused", "unused")


def other_platforms(target):
    """(platform, abi, taken) as pip is asked for them: the wheel's own, a newer macOS, an older one, another
    architecture, and the other ABI."""
    other_abi = "cp313" if target.abi == "cp313t" else "cp313t"
    if target.platform == "win_amd64":
        return [("win_amd64", target.abi, True), ("win32", target.abi, False), ("win_arm64", target.abi, False),
                ("win_amd64", other_abi, False)]
    arch = target.platform.removeprefix("macosx_")
    major, minor = map(int, re.match(r"macosx_(\d+)_(\d+)", target.platform_tag).groups())
    older = f"macosx_{major}_{minor - 1}_{arch}" if minor else f"macosx_10_15_{arch}"
    return [(target.platform_tag, target.abi, True), (f"macosx_15_0_{arch}", target.abi, True),
            (older, target.abi, False), (f"macosx_15_0_{'x86_64' if arch == 'arm64' else 'arm64'}", target.abi, False),
            (target.platform_tag, other_abi, False)]


@pytest.mark.parametrize("target, platform, abi, taken",
                         [(t, *case) for t in TARGETS for case in other_platforms(t)],
                         ids=lambda v: getattr(v, "identifier", str(v)))
def test_pip_takes_the_wheel_for_its_platform_alone(release_wheels, tmp_path, target, platform, abi, taken):
    # pip's own resolution of a wheel for another platform: the wheel alone in the folder it may take from.
    links = tmp_path / "links"
    links.mkdir()
    shutil.copy(release_wheels.wheels[target.identifier], links)
    done = run_bounded([sys.executable, "-m", "pip", "install", "--dry-run", "--ignore-installed", "--target",
                        tmp_path / "target", "--platform", platform, "--python-version", "3.13", "--implementation",
                        "cp", "--abi", abi, "--only-binary=:all:", "--no-index", "--find-links", links,
                        "--disable-pip-version-check", f"quarn=={version()}"], timeout=300)
    assert (done.returncode == 0 and f"Would install quarn-{version()}" in done.stdout) == taken, \
        done.stdout + done.stderr


def test_publishing_checkers_find_nothing_wrong(release_wheels):
    # What an index upload and a wheel linter say of the family's wheels: twine's rendering of the metadata,
    # and check-wheel-contents' rules (duplicates, stray top-level names, files a wheel should not carry).
    how = f"python3.13 -m nox -s {LANE.name} installs it (tools/lanes/__init__.py)"
    wheels = list(release_wheels.wheels.values())
    twine = run_checked(obtain(find_program, "twine", how), "check", "--strict", *wheels, timeout=600)
    assert twine.count("PASSED") == len(wheels), twine
    contents = run_checked(obtain(find_program, "check-wheel-contents", how), *wheels, timeout=600)
    assert contents.count(": OK") == len(wheels), contents


def repaired_differences(wheel, out, *options):
    """What repairwheel changes in the wheel beyond the two files it always rewrites (WHEEL, which names it as a
    generator, and RECORD): what it grafted or rewrote. (differences, what it printed)"""
    tool = obtain(find_program, "repairwheel", f"python3.13 -m nox -s {LANE.name} installs it (tools/lanes/__init__.py)")
    output = run_checked(tool, "-o", out, *options, wheel, timeout=600)
    repaired = out / wheel.name
    if not repaired.exists():
        return [f"named {sorted(p.name for p in out.iterdir())}"], output
    rewritten = {f"{dist_info()}/WHEEL", f"{dist_info()}/RECORD"}
    with zipfile.ZipFile(wheel) as before, zipfile.ZipFile(repaired) as after:
        names = [{n for n in z.namelist() if not n.endswith("/")} for z in (before, after)]
        differences = [f"files {sorted(names[0] ^ names[1])}"] if names[0] != names[1] else []
        differences += [f"{n} changed" for n in sorted(names[0] & names[1] - rewritten)
                        if before.read(n) != after.read(n)]
    return differences, output


@pytest.mark.parametrize("target", TARGETS, ids=lambda t: t.identifier)
def test_a_repair_tool_finds_nothing_to_graft(release_wheels, tmp_path, report, target):
    differences, output = repaired_differences(release_wheels.wheels[target.identifier], tmp_path / "repaired")
    assert differences == [], output
    report(f"repairwheel on {target.identifier}: nothing grafted or rewritten")


PLANTED_DEPENDENCY = "int planted(void) { return 1; }\n"
PLANTED_USER = "int planted(void);\nint PyInit_vostrimel(void) { return planted(); }\n"


def library_needing_a_library(folder, target):
    """A library in place of the product's that needs another one, not the system's, from folder/lib: what a
    repair tool must graft into the wheel. Its path."""
    (folder / "lib").mkdir(parents=True)
    (folder / "planted.c").write_text(PLANTED_DEPENDENCY)
    (folder / "user.c").write_text(PLANTED_USER)
    library = folder / FAMILY.library(target.abi).split("/")[-1]
    if LANE.name == "windows":
        gcc = [obtain(find_program, "x86_64-w64-mingw32-gcc", "apt-get install gcc-mingw-w64-x86-64"), "-shared",
               "-nostdlib", "-Wl,--entry=0"]
        run_checked(*gcc, "-o", folder / "lib" / "libplanted.dll", folder / "planted.c")
        run_checked(*gcc, "-o", library, folder / "user.c", f"-L{folder / 'lib'}", "-lplanted")
    else:
        from tools.release import macos_tools as macos
        arch = FAMILY.ARCHS[target.platform]
        tools = obtain(macos.macos_tools, arch, FAMILY.deployment_target(target))
        cc = [tools / "cc", "-isysroot", tools / "sdk"]
        run_checked(*cc, "-dynamiclib", "-install_name", "@rpath/libplanted.dylib", "-o",
                    folder / "lib" / "libplanted.dylib", folder / "planted.c")
        run_checked(*cc, "-bundle", "-o", library, folder / "user.c", f"-L{folder / 'lib'}", "-lplanted",
                    "-Wl,-rpath,@loader_path")
    return library


def test_a_repair_tool_grafts_a_planted_dependency(release_wheels, tmp_path):
    # The same check on a wheel whose library needs a library of its own: the tool must graft it.
    target = TARGETS[0]
    wheel = release_wheels.wheels[target.identifier]
    needing = library_needing_a_library(tmp_path / "plant", target).read_bytes()
    planted = rewritten(wheel, tmp_path / "planted" / wheel.name,
                        lambda n, d: {n: needing if n == FAMILY.library(target.abi) else d})
    differences, output = repaired_differences(planted, tmp_path / "repaired", "-l", tmp_path / "plant" / "lib")
    assert [d for d in differences if d.startswith("files ") and "libplanted" in d], (differences, output)


@pytest.mark.parametrize("target", TARGETS, ids=lambda t: t.identifier)
def test_another_folder_builds_the_same_bytes(release_wheels, tmp_path, target):
    # The same sdist unpacked elsewhere, built in another scratch folder: the same wheel, byte for byte.
    source = unpacked(release_wheels.sdist, tmp_path / "another place with spaces")
    try:
        again = FAMILY.build_wheel(target, source, tmp_path / "out", tmp_path / "work elsewhere")
    except BuildFailed as e:
        pytest.fail(str(e))
    assert again.read_bytes() == release_wheels.wheels[target.identifier].read_bytes()


def rewritten(wheel, out, change):
    """A copy of the wheel with change(name, data) -> {name: data} applied to each member."""
    out.parent.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(wheel) as source, zipfile.ZipFile(out, "w") as copy:
        for info in source.infolist():
            for name, data in change(info.filename, source.read(info)).items():
                copy.writestr(name, data)
    return out


# A fault planted in a copy of a sound wheel, and what the checks must say of it.
PLANTS = {
    "library changed, RECORD not": (lambda n, d: {n: d + b"\0" if n.startswith("quarn/vostrimel.") and
                                                  not n.endswith(".pyi") else d}, "RECORD's row of quarn/vostrimel"),
    "test-only module added": (lambda n, d: {n: d, **({"_quarn_testing.so": d} if n == "quarn/py.typed" else {})},
                               "a test-only module"),
    "METADATA not the sdist's": (lambda n, d: {n: d.replace(b"Version: ", b"Version: 9", 1)
                                               if n.endswith("/METADATA") else d}, "METADATA is not"),
    "another tag": (lambda n, d: {n: re.sub(rb"Tag: (\S+)-(\S+)-", rb"Tag: \1-abi3-", d)
                                  if n.endswith("/WHEEL") else d}, "tags"),
    "a build path": (lambda n, d: {n: d + str(ROOT).encode() if n == "quarn/__init__.py" else d},
                     "quarn/__init__.py names"),
}


@pytest.mark.parametrize("plant", sorted(PLANTS))
def test_the_checks_catch_a_planted_fault(release_wheels, tmp_path, plant):
    target = TARGETS[0]
    change, fault = PLANTS[plant]
    wheel = release_wheels.wheels[target.identifier]
    planted = rewritten(wheel, tmp_path / wheel.name, change)
    assert [f for f in wheel_faults(planted, release_wheels, target) if f.startswith(fault)], \
        wheel_faults(planted, release_wheels, target)
