"""The lanes: the suite on other builds, interpreters and platforms, and the checks that belong to one lane.

    python3.13 -m nox -l                            # the lanes, one line each
    python3.13 -m nox                               # every lane but the mutation check
    python3.13 -m nox -s asan -- -k traceback -x    # one lane; what follows -- goes to pytest

Each lane is a session that runs pytest itself, so what it prints is pytest's
own. The sessions are made here of the lanes' records (tools/lanes/), each
of which says what its lane needs, installs and runs; what the lanes need
(interpreters, toolchains, builds, mutants) comes from tools/, the checks
that belong to one lane are in tests/lanes/, what ships in tests/packaging/,
and the everyday suite is tests/ itself, which `python3.13 -m pytest` alone
runs. To add a lane: a record in tools/lanes/__init__.py, and its tests. One
session is not a lane: `ahead`, which a bare `nox` runs first.
"""
import logging
import sys
import time
import types
from pathlib import Path

import nox

sys.path.insert(0, str(Path(__file__).resolve().parent))
from tools import ROOT, BuildFailed, Unavailable, interpreters, lanes, unavailable  # noqa: E402
from tools.interpreters.cache import cpu_used, jobs  # noqa: E402
from tools.lanes import ahead  # noqa: E402

nox.needs_version = ">=2025.2.9"
# Every lane runs on the interpreter nox runs on, or on the venv of the interpreter flavour its record names,
# reused while the requirements stay the same.
nox.options.default_venv_backend = "none"
PYPROJECT = nox.project.load_toml(ROOT / "pyproject.toml")


class NoUvProbe(logging.Filter):
    """nox looks for uv before every session, to know which venv backends it could offer, even when no
    session makes a venv; no option turns that off, and its "uv binary not found." would head every lane."""
    def filter(self, record):
        return record.getMessage() != "uv binary not found."


logging.getLogger("nox").addFilter(NoUvProbe())


def obtain(session, what, get, *args):
    """get(*args), logged with the time it took; a lane whose needs cannot be had skips saying how to get
    them, and fails under CI."""
    started = time.monotonic()
    try:
        got = get(*args)
    except Unavailable as e:
        unavailable(str(e), session.skip, session.error)
    except BuildFailed as e:
        session.error(str(e))
    session.log(f"{what}: {lanes.readable(got)} ({time.monotonic() - started:.0f} s)")
    return got


def run_lane(session, lane):
    """The lane as its record says: its interpreter, requirements and steps, then its pytest runs (a worker per
    core, as nearly every test waits on interpreters of its own, with the arguments given after --; -n0 there
    runs them in one process) or its command."""
    python = sys.executable
    if lane.interpreter:
        found = obtain(session, f"{lane.interpreter} interpreter", interpreters.find, lane.interpreter)
        python = obtain(session, f"venv of the {lane.interpreter} interpreter", interpreters.venv,
                        lane.interpreter, found)
    # The groups' requirements as nox reads them, so that any pip installs them (--group needs pip 25.1).
    requirements = [*(nox.project.dependency_groups(PYPROJECT, *lane.groups) if lane.groups else ()),
                    *lane.requirements]
    if requirements:
        session.run(str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check", *requirements,
                    external=True)
    got = {}
    for step in lane.steps:
        result = obtain(session, step.what, step.get, got)
        if step.key:
            got[step.key] = result
    if lane.command:
        session.run(str(python), *lane.command, *session.posargs, external=True)
    for run in () if lane.command else lane.runs:
        session.run(str(python), "-m", "pytest", "-n", jobs(), *(arg.format_map(got) for arg in run.args),
                    *(session.posargs if run.posargs else ()), env={lanes.VARIABLE: lane.name}, external=True)


AHEAD_LOG = ROOT / "build" / "ahead.log"
# The process of tools.lanes.ahead, referenced while nox runs (a Popen collected while its child runs warns).
_ahead = types.SimpleNamespace(process=None)


@nox.session(name="ahead", default=True)
def ahead_session(session):
    """Not a lane: what the default lanes need from the interpreter cache, made on idle cores while they run."""
    coming = [lane.name for lane in lanes.LANES.values() if lane.default]
    _ahead.process = ahead.start(["-m", "tools.lanes.ahead", *coming], AHEAD_LOG)
    session.log(f"made ahead of {', '.join(coming)}, on idle cores: see {AHEAD_LOG}")


def lane_session(lane):
    def session(session):
        # Builds and tests together.
        cpu, started = cpu_used(), time.monotonic()
        try:
            run_lane(session, lane)
        finally:
            session.log(f"{lane.name}: {time.monotonic() - started:.0f} s, {cpu_used() - cpu:.0f} s of CPU (user "
                        f"and system, every process it ran)")
    session.__doc__ = lane.doc
    session.__name__ = session.__qualname__ = lane.name
    return nox.session(name=lane.name, default=lane.default)(session)


for _lane in lanes.LANES.values():
    globals()[_lane.name] = lane_session(_lane)
