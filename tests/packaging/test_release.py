"""A release's files (--release-dir DIR, as `python3.13 -m tools.release` wrote them) against the promised targets.

The wheels lane gives the folder the release workflow's dist job wrote, its run steps run as written in a
fresh clone and venv (tools/lanes/dist_job.py), and the record of that run is held to the job in release.yml.

The folder must hold the sdist and the published wheels exactly; each wheel
must be a correct wheel of its target with the sdist's metadata and nothing
of the build in it; the Linux wheels must install and import on their
interpreters (the aarch64 one under qemu-user); and the command run again
from another folder must give the same bytes.
"""
import base64
import csv
import email.parser
import hashlib
import io
import json
import os
import re
import sys
import tarfile
import time
import zipfile
from pathlib import Path

import pytest

from helpers import installed_check, run_checked
from suite import LANE, obtain
from tools import ROOT, find_program, interpreters, lanes, outside_env, release
from tools.lanes import dist_job as job_run
from tools import BUILD_TIMEOUT
from tools.lanes.build import clean_copy


@pytest.fixture(scope="session")
def dist(pytestconfig):
    # Without it these tests are deselected (tests/conftest.py): python3.13 -m nox -s wheels gives it.
    folder = pytestconfig.getoption("release_dir")
    assert folder.is_dir(), f"--release-dir {folder} is not a folder"
    return folder.resolve()


@pytest.fixture(scope="session")
def sdist(dist):
    found = list(dist.glob(f"{release.DISTRIBUTION}-*.tar.gz"))
    assert len(found) == 1, found
    return found[0]


def pkg_info(sdist):
    with tarfile.open(sdist) as archive:
        member = next(m for m in archive.getmembers() if re.fullmatch(r"[^/]+/PKG-INFO", m.name))
        return archive.extractfile(member).read()


@pytest.fixture(scope="session")
def version(sdist):
    return email.parser.BytesParser().parsebytes(pkg_info(sdist), headersonly=True)["Version"]


PUBLISHED = release.published()


@pytest.fixture(scope="session")
def dist_job(dist):
    """What tools.lanes.dist_job recorded of the dist job's run that wrote the folder (the wheels lane's)."""
    record = dist.parent.parent / job_run.RECORD
    if not record.is_file():
        if LANE.name == "wheels":
            pytest.fail(f"{dist} is not the release workflow's dist job's output: no {record}")
        pytest.skip(f"{dist} was not written by the release workflow's dist job (tools.lanes.dist_job)")
    return json.loads(record.read_text())


def test_the_folder_is_what_the_dist_jobs_own_steps_wrote(dist, dist_job):
    # Every run: step of the job in release.yml, read here on its own, ran as written, in that order, and
    # passed: on a tag push each of them runs, none uses an expression but the tag check's environment.
    import yaml
    job = yaml.safe_load((ROOT / job_run.WORKFLOW).read_text())["jobs"][job_run.JOB]
    written = [step["run"] for step in job["steps"] if "run" in step]
    assert written and not any("${{" in text for text in written)
    assert [step["run"] for step in dist_job["steps"]] == written
    assert [step["returncode"] for step in dist_job["steps"]] == [0] * len(written)
    # What the job installs and runs: the dependency group release, then the release command into the folder
    # its upload takes.
    upload = next(s for s in job["steps"] if str(s.get("uses", "")).startswith("actions/upload-artifact@"))
    assert dist.name == Path(upload["with"]["path"]).name
    commands = [line.strip() for text in written for line in text.splitlines()]
    assert commands.index('python3.13 -m pip install --upgrade "pip>=25.1"') < commands.index(
        "python3.13 -m pip install --group release") < commands.index(
        f"python3.13 -m tools.release --out {upload['with']['path'].rstrip('/')}")
    # In a fresh clone of this commit, its python3.13 the fresh venv's, as root.
    assert dist_job["commit"] == run_checked("git", "-C", ROOT, "rev-parse", "HEAD").strip()
    assert dist.parent == Path(dist_job["venv"]).parent / "clone"
    assert dist_job["python3.13"] == str(Path(dist_job["venv"]) / "bin" / "python3.13")
    assert dist_job["uid"] == 0


def test_the_folder_holds_the_sdist_and_the_published_wheels_only(dist, sdist, version):
    assert sdist.name == f"{release.DISTRIBUTION}-{version}.tar.gz"
    expected = {sdist.name} | {t.filename(version) for t in PUBLISHED}
    assert {p.name for p in dist.iterdir()} == expected
    # The targets are promised once each, and what is not published says why.
    assert len({t.identifier for t in release.TARGETS}) == len(release.TARGETS)
    assert all(release.withheld(t).strip() for t in release.TARGETS if t not in PUBLISHED)


def library_suffix(target):
    """The extension suffix of the target's interpreter, as CPython names it on that platform."""
    t = "t" if target.free_threaded else ""
    family, _, arch = target.platform.partition("_")
    return {"manylinux": f".cpython-313{t}-{arch}-linux-gnu.so", "musllinux": f".cpython-313{t}-{arch}-linux-musl.so",
            "win": f".cp313{t}-win_{arch}.pyd", "macosx": f".cpython-313{t}-darwin.so"}[family]


def package_files(target):
    return {"quarn/__init__.py", "quarn/py.typed", "quarn/vostrimel.pyi", f"quarn/vostrimel{library_suffix(target)}"}


@pytest.fixture(params=PUBLISHED, ids=lambda t: t.identifier)
def built(request, dist, version):
    """(target, its wheel's path, {name: bytes} of every file in it)."""
    path = dist / request.param.filename(version)
    with zipfile.ZipFile(path) as archive:
        return request.param, path, {n: archive.read(n) for n in archive.namelist() if not n.endswith("/")}


def test_wheel_is_tagged_for_its_target_and_holds_the_package_only(built, version):
    target, path, files = built
    info = f"{release.DISTRIBUTION}-{version}.dist-info"
    wheel = email.parser.BytesParser().parsebytes(files[f"{info}/WHEEL"])
    assert wheel["Wheel-Version"] == "1.0" and wheel["Root-Is-Purelib"] == "false"
    assert sorted(wheel.get_all("Tag")) == sorted(f"cp313-{target.abi}-{p}" for p in target.platform_tag.split("."))
    assert {n for n in files if not n.startswith(f"{info}/")} == package_files(target)
    assert set(files) - package_files(target) == {f"{info}/{n}" for n in ("METADATA", "WHEEL", "RECORD",
                                                                          "licenses/LICENSE")}


def test_wheel_metadata_is_the_sdists(built, sdist, version):
    _, _, files = built
    assert files[f"{release.DISTRIBUTION}-{version}.dist-info/METADATA"] == pkg_info(sdist)


def record_hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def test_wheel_record_lists_every_file_with_its_hash_and_size(built, version):
    _, _, files = built
    name = f"{release.DISTRIBUTION}-{version}.dist-info/RECORD"
    rows = list(csv.reader(io.StringIO(files[name].decode())))
    assert [r[0] for r in rows].count(name) == 1 and [r for r in rows if r[0] == name] == [[name, "", ""]]
    listed = {path: (digest, size) for path, digest, size in rows if path != name}
    assert len(listed) == len(rows) - 1, "a file is listed twice"
    assert listed == {n: (record_hash(data), str(len(data))) for n, data in files.items() if n != name}


# What a build's path would leave in a file: the scratch folders, the unpacked sdist's folder, the clone,
# this user's home (the interpreter cache, pyenv).
def build_paths(version):
    return [f"{ROOT}/", f"/{release.DISTRIBUTION}-{version}/", "/tmp/", f"{Path.home()}/", "/build/"]


def test_wheel_names_no_build_path_and_no_test_only_module(built, version):
    # The package's files; the metadata is the sdist's (the README, which names both).
    target, path, files = built
    for name in package_files(target):
        for text in (*build_paths(version), "_quarn_testing", "_quarn_baseline"):
            assert text.encode() not in files[name], f"{path.name}: {name} holds {text}"


def test_every_timestamp_is_the_last_commits(dist, sdist):
    # Of the tree the release was made from: a folder of another commit's release fails here.
    epoch = int(release.source_date_epoch())
    with tarfile.open(sdist) as archive:
        assert {m.mtime for m in archive.getmembers()} == {epoch}
    # gzip's own header carries a time too.
    assert int.from_bytes(sdist.read_bytes()[4:8], "little") == epoch
    # A zip entry's time counts seconds in twos.
    *minute, second = time.gmtime(epoch)[:6]
    for path in dist.glob("*.whl"):
        with zipfile.ZipFile(path) as archive:
            assert {i.date_time for i in archive.infolist()} == {(*minute, second - second % 2)}, path.name


def requirement(name):
    return obtain(find_program, name, "python3.13 -m nox -s wheels installs it (the wheels lane's requirements)")


def test_twine_and_check_wheel_contents_find_nothing(dist):
    files = sorted(map(str, dist.iterdir()))
    shown = run_checked(requirement("twine"), "check", "--strict", *files)
    assert shown.count("PASSED") == len(files), shown
    wheels = [f for f in files if f.endswith(".whl")]
    shown = run_checked(requirement("check-wheel-contents"), *wheels)
    assert shown.count(": OK") == len(wheels), shown


# Each Linux x86_64 wheel on each interpreter of its ABI here: the machine's own and the 3.13.5 release for
# cp313, the free-threaded 3.13.5 for cp313t.
NATIVE_INSTALLS = [(t, flavour) for t in PUBLISHED if t.platform == f"manylinux_{os.uname().machine}"
                   for flavour in (["freethreaded"] if t.free_threaded else [None, "release"])]


@pytest.mark.parametrize("target, flavour", NATIVE_INSTALLS,
                         ids=[f"{t.identifier}-{flavour or 'this'}" for t, flavour in NATIVE_INSTALLS])
def test_linux_wheel_installs_into_a_fresh_venv_and_imports(target, flavour, dist, version, tmp_path):
    base = obtain(interpreters.find, flavour) if flavour else Path(sys.executable)
    run_checked(base, "-m", "venv", "--without-pip", tmp_path / "venv")
    python = tmp_path / "venv" / "bin" / "python"
    run_checked(sys.executable, "-m", "pip", "--python", python, "install", "--no-deps", "--no-index",
                dist / target.filename(version), timeout=BUILD_TIMEOUT)
    env = outside_env()
    run_checked(*installed_check([python]), cwd=tmp_path, env=env)
    shown = run_checked(python, "-P", "-c", "import sys, quarn.vostrimel as m; print(m.__file__, "
                        "getattr(sys, '_is_gil_enabled', lambda: True)())", cwd=tmp_path, env=env)
    library, gil = shown.split()
    assert Path(library).is_relative_to(tmp_path / "venv")
    assert library.endswith(f"quarn/vostrimel{library_suffix(target)}")
    assert gil == str(not target.free_threaded)


AARCH64 = [t for t in PUBLISHED if t.platform == "manylinux_aarch64"]


@pytest.mark.parametrize("target", AARCH64, ids=[t.identifier for t in AARCH64])
def test_aarch64_wheel_imports_on_an_arm64_cpython(target, dist, version, tmp_path):
    # Unpacked as pip lays a wheel out, and imported under qemu-user by Debian's arm64 CPython (cp313) or the
    # free-threaded one cross-built here (cp313t). The aarch64 lane runs the portable tests on the library of
    # the same builder's cp313 wheel.
    with zipfile.ZipFile(dist / target.filename(version)) as archive:
        archive.extractall(tmp_path / "site")
    launcher = obtain(lanes.launcher("aarch64-freethreaded" if target.free_threaded else "aarch64"))
    env = outside_env(PYTHONPATH=str(tmp_path / "site"))
    shown = run_checked(*installed_check([*launcher, "-S"], emulated=True), cwd=tmp_path, env=env)
    assert f"{tmp_path / 'site'}/quarn/vostrimel{library_suffix(target)}" in shown, shown
    gil = run_checked(*launcher, "-S", "-P", "-c", "import sys, quarn.vostrimel; print(sys._is_gil_enabled())",
                      cwd=tmp_path, env=env)
    assert gil.split() == [str(not target.free_threaded)], gil


def test_a_second_release_from_another_folder_gives_the_same_bytes(dist, tmp_path):
    # The tree copied elsewhere, its commit found through the clone's git folder, its build folder the
    # clone's, so that the interpreters' venvs are made once. Made here first if need be: a venv made through
    # the copy's path would name that path, gone after the test.
    obtain(interpreters.venv, "freethreaded")
    copy = clean_copy(tmp_path / "elsewhere" / "quarn")
    (copy / "build").symlink_to(ROOT / "build")
    git_dir = run_checked("git", "-C", ROOT, "rev-parse", "--absolute-git-dir").strip()
    env = dict(os.environ, GIT_DIR=git_dir, GIT_WORK_TREE=str(copy))
    run_checked(sys.executable, "-m", "tools.release", "--out", tmp_path / "dist", cwd=copy, env=env,
                timeout=BUILD_TIMEOUT)
    again = {p.name: p.read_bytes() for p in (tmp_path / "dist").iterdir()}
    first = {p.name: p.read_bytes() for p in dist.iterdir()}
    assert sorted(again) == sorted(first)
    assert [name for name in first if first[name] != again[name]] == []
