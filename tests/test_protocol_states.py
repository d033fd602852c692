"""Random sequences of imports, loads, planted failures and subinterpreters, each checked against a model."""
import collections
import contextlib
import dataclasses
import json
import os
import queue
import re
import shlex
import subprocess
import sys
import tempfile
import threading

import pytest
from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule, \
    run_state_machine_as_test

from suite import BUILD, EXT_SUFFIX, FREE_THREADED, LANE, SNIPPET_FLAGS, check_sanitizer, mutated_sources, python_env
from tools.lanes.build import cmake_build, lay_out
from helpers import ENTRY, INTERP_CHANGE, LOAD, MISMATCH_312, REINIT

# The child: one process per sequence, since the module is set up once per
# process. It runs the commands it reads, one JSON line each, and answers each
# with what it did and what the process now holds.
DRIVER = LOAD + r'''
import _interpreters, builtins, faulthandler, types, warnings
import importlib.machinery as machinery
import _quarn_testing as T
faulthandler.enable()

class RaisingSpec(machinery.ModuleSpec):
    @property
    def parent(self):
        raise Planted('parent')

made = []        # [spec, refs to it, refs to its loader] for every spec made here, refs taken when it was new
created = []     # weak references to every module a create handed out
armed = None     # the failure planted for the next create and its exec
counts = None    # (allocations seen, failed) of the last armed window
creates = 0
first = pending = stranger = pending_plant = None
BUILTINS = sys.getrefcount(builtins)

def refs(i):
    return sys.getrefcount(made[i][0]), sys.getrefcount(made[i][0].loader)

def new_spec(name):
    made.append([importlib.util.spec_from_file_location(name, PATH, loader=Loader(name, PATH))])
    made[-1].extend(refs(-1))
    return made[-1][0]

def armed_call(plant, stage, call, arg):
    global counts
    if not (plant and plant[0] == 'alloc' and plant[1] == stage):
        return call(arg)
    gc.collect()
    T.alloc_arm(plant[2])
    try:
        return call(arg)
    finally:
        counts = T.alloc_disarm()

class Loader(machinery.ExtensionFileLoader):
    """The extension loader, with the armed failure planted into its create and exec."""
    def create_module(self, spec):
        global armed, creates
        creates += 1
        self.plant, armed = armed, None
        if self.plant and self.plant[0] == 'raise':
            spec.__class__ = RaisingSpec
        try:
            module = armed_call(self.plant, 'create', _imp.create_dynamic, spec)
        finally:
            spec.__class__ = machinery.ModuleSpec
        created.append(weakref.ref(module))
        return module

    def exec_module(self, module):
        execute(module, self.plant)

def execute(module, plant):
    """The exec slot, with what was planted for it."""
    planted = None
    if plant and plant[0] == 'collide':
        # Planted dormant: a handed-back module already holds the text itself.
        planted = Collide(plant[1])
        planted.live = False
        vars(module)[planted] = 1
        planted.live = True
    try:
        with warnings.catch_warnings():
            if plant and plant[0] == 'werror':
                warnings.simplefilter('error')
            armed_call(plant, 'exec', _imp.exec_dynamic, module)
    finally:
        if planted is not None:
            planted.live = False
            vars(module).pop(planted, None)

class Finder:
    """Finds the module for the import system, with the loader above."""
    @staticmethod
    def find_spec(name, path=None, target=None):
        return new_spec(name) if name == NAME else None

sys.meta_path.insert(0, Finder)

def load(name):
    spec = new_spec(name)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module

def create_pending(name):
    global pending, pending_plant
    spec = new_spec(name)
    pending = importlib.util.module_from_spec(spec)
    pending_plant = spec.loader.plant
    return pending

def exec_pending(_):
    global pending
    module, pending = pending, None
    execute(module, pending_plant)
    return module

OPS = {'import': lambda _: importlib.import_module(NAME), 'load': load,
       'create_pending': create_pending, 'exec_pending': exec_pending}

def which(module):
    """Names a module that a load handed out; the first executed one becomes first."""
    global first
    if module is stranger:
        return 'stranger'
    if first is None and '__builtins__' in vars(module):
        first = module
        return 'new'
    return 'first' if module is first else 'fresh' if '__builtins__' not in vars(module) else 'other'

def probe():
    """What the process holds as its module: creating by hand hands it back, if any."""
    try:
        module = _imp.create_dynamic(spec_for('probe.vostrimel'))
    except ImportError as e:
        return str(e)
    if '__builtins__' not in vars(module):
        return 'none'
    return which(module).replace('new', 'taken')

def run(command):
    global armed, counts, stranger
    op, out = command['op'], {}
    if command.get('plant') is not None:
        armed = command['plant']        # an arm, or a load with its own plant
    if op == 'del':
        sys.modules.pop(NAME, None)
    elif op == 'stranger':
        stranger = sys.modules[NAME] = types.ModuleType(NAME)
    elif op == 'subinterpreter':
        iid = _interpreters.create('legacy')
        try:
            exc = _interpreters.exec(iid, 'import quarn.vostrimel')
        finally:
            _interpreters.destroy(iid)
        out['error'] = None if exc is None else [exc.type.__name__, exc.msg]
    elif op in OPS:
        counts, before = None, creates
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter('always')
            try:
                out['module'], out['error'] = which(OPS[op](command.get('name'))), None
            except BaseException as e:
                out['error'], out['tb'] = [type(e).__name__, str(e)], ours(e)
        out['warnings'] = [str(w.message) for w in caught]
        out['used'], out['injected'] = creates > before, counts
        if out['error'] and counts:
            out['probe'] = probe()
    return out

def observe(out):
    entry = sys.modules.get(NAME)
    out['sys_modules'] = ('absent' if NAME not in sys.modules else 'stranger' if entry is stranger and entry
                          else 'first' if entry is first and entry else 'other')
    attribute = getattr(quarn, 'vostrimel', None)
    out['attribute'] = 'none' if attribute is None else 'first' if attribute is first else 'other'
    # (It collects first, for the counts below. No other thread runs here: the collector's list is complete.)
    out['namespaces'] = len(namespaces(threads=False))
    keep = (first, pending)
    out['half_made'] = len([r for r in created if r() is not None and all(r() is not k for k in keep)])
    out['builtins'] = sys.getrefcount(builtins) - BUILTINS
    deltas = [(now[0] - m[1], now[1] - m[2]) for i, m in enumerate(made) for now in [refs(i)]]
    out['spec_refs'], out['loader_refs'] = [d[0] for d in deltas if d[0]], [d[1] for d in deltas if d[1]]
    return out

def step(command):
    return observe(run(command))
'''

SERVE = DRIVER + """
for line in sys.stdin:
    print(json.dumps(step(json.loads(line))), flush=True)
"""

PLANTS = st.one_of(
    st.tuples(st.just("alloc"), st.sampled_from(["create", "exec"]), st.integers(0, 40)),
    st.tuples(st.just("collide"), st.sampled_from(["__builtins__", "__test__"])),
    st.just(("raise",)),
    st.just(("werror",)),
).map(list)
MAYBE_PLANT = st.none() | PLANTS

# A fixed, repeatable budget in CI; QUARN_STATES_EXAMPLES asks for a longer, random hunt.
HUNT = int(os.environ.get("QUARN_STATES_EXAMPLES", "0"))
BUDGET = HUNT or (150 if BUILD.name == "asan" else 300)
STEPS = 14


# What one command may take before the child counts as hung (a step takes milliseconds; ASan, qemu and wine
# make that seconds).
STEP_TIMEOUT = 120


class Child:
    """A fresh interpreter running the driver, fed one command at a time. Its answers are read by a thread of
    their own, so that a child that hangs is stopped after STEP_TIMEOUT and the test fails with what it printed."""

    def __init__(self, env, cwd, code=SERVE):
        self.stderr = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen([sys.executable, *SNIPPET_FLAGS, "-c", code], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.stderr, text=True, env=env, cwd=cwd)
        self.answers = queue.Queue()
        self.printed = []
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        try:
            for line in self.process.stdout:
                self.answers.put(line)
        except (OSError, ValueError):
            pass    # closed under it: the child was stopped
        self.answers.put(None)

    def send(self, command):
        try:
            self.process.stdin.write(json.dumps(command) + "\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            pass        # it died; the answer below says so
        try:
            line = self.answers.get(timeout=STEP_TIMEOUT)
        except queue.Empty:
            raise self.stopped(f"the child answered nothing to {command!r} within {STEP_TIMEOUT} s and was "
                               f"stopped") from None
        if line is None:
            self.process.wait(timeout=60)
            return {"died": self.process.returncode, "stderr": self.output()}
        self.printed.append(line)
        return json.loads(line)

    def output(self):
        self.stderr.seek(0)
        return self.stderr.read()[-5000:]

    def stopped(self, why):
        """The failure for a child that hung: it is killed, and the failure says why and what it printed."""
        self.process.kill()
        self.process.wait(timeout=60)
        printed = f"{''.join(self.printed)[-3000:]}\n{self.output()}"
        self.discard()
        return AssertionError(f"{why}. What it printed:\n{printed}")

    def discard(self):
        """Its pipes and output file closed, once it has ended."""
        for f in (self.process.stdin, self.process.stdout, self.stderr):
            try:
                f.close()
            except OSError:
                pass

    def close(self):
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise self.stopped("the child did not exit within 60 s of its last command") from None
        stderr = self.output()
        self.discard()
        check_sanitizer(stderr)


class ImportProtocol(RuleBasedStateMachine):
    """The module's process-wide state, as the model has it, beside the child that holds the real one."""
    build = cwd = None
    sequences = steps = 0
    outcomes = collections.Counter()    # what the steps ended in, for the report
    spares = {}     # a child started ahead for each environment, so no sequence waits for a start-up

    def __init__(self):
        super().__init__()
        self.child, self.commands = None, []
        self.owner = None           # None, 'main' or 'sub': the interpreter the process is bound to
        self.executed = False       # the main interpreter's module was executed and is held
        self.entry = "absent"       # sys.modules['quarn.vostrimel']: 'absent', 'first' or 'stranger'
        self.armed = None           # the failure planted for the next create
        self.pending = None         # (module kind, its plant) of a module created by hand and not yet executed
        # A failed exec leaves its namespace held by the process until the next
        # exec: None, 'dict' (failed before __builtins__ was set) or 'late' (after).
        self.retained = None
        self.state_builtins = 0     # references to builtins that the process itself holds
        self.unsure = False         # an injected failure fell somewhere: learn the above from the child
        # On the free-threaded build, once a second thread state has existed
        # (here a subinterpreter's), every module and dict, alive then or made
        # later, is immortal and off the collector's list (3.13.5t lists 1,629
        # of 5,126 objects afterwards): namespaces can no longer be counted,
        # and a failed module never dies.
        self.immortal = False
        self.fresh_names = 0
        self.got = {}

    # --- driving the child ----------------------------------------------------------------

    @initialize(version312=st.booleans())
    def start(self, version312):
        self.version312 = version312
        build = type(self).build
        env = dict(build.preload(build.version312) if version312 else build.env)
        if FREE_THREADED:
            # The test-only module would turn the GIL on; the product runs without it.
            env["PYTHON_GIL"] = "0"
        self.env = python_env(build, env)
        spares = type(self).spares
        self.child = spares.pop(version312, None) or Child(self.env, type(self).cwd)
        spares[version312] = Child(self.env, type(self).cwd)
        type(self).sequences += 1

    def send(self, **command):
        self.commands.append(command)
        type(self).steps += 1
        self.got = self.child.send(command)
        if "died" in self.got:
            self.check(False, "the child died")
        error = self.got.get("error")
        type(self).outcomes[(error[0] + (" with entry" if self.got.get("tb") else "")) if error else "ok"] += 1
        return self.got

    def replay(self):
        """The sequence so far as a snippet that runs on its own."""
        shown = {k: v for k, v in self.env.items() if os.environ.get(k) != v}
        return ("cd \"$(mktemp -d)\" && env " + " ".join(f"{k}={shlex.quote(v)}" for k, v in shown.items())
                + f" {sys.executable} {' '.join(SNIPPET_FLAGS)} - <<'EOF'\n" + DRIVER
                + f"\nfor command in {self.commands!r}:\n    print(json.dumps(step(command)))\nEOF")

    def teardown(self):
        if self.child is not None:
            self.child.close()

    def check(self, condition, what):
        if not condition:
            raise AssertionError(f"{what}\nafter {self.commands[-1]!r} the child answered {self.got!r}\n"
                                 f"model: owner={self.owner} executed={self.executed} entry={self.entry} "
                                 f"armed={self.armed} pending={self.pending} version312={self.version312}\n"
                                 f"replay:\n{self.replay()}")

    def failed_with(self, error, tb=()):
        self.check(self.got["error"] == error, f"expected the failure {error}")
        self.check(self.got.get("tb") == list(tb), f"expected the traceback entries {list(tb)}")

    def allocation_failed(self, plant):
        """Whether an armed allocation failure failed this load; if it did not, none may have been injected."""
        if not (plant and plant[0] == "alloc"):
            return False
        if self.got["error"] and self.got["error"][0] == "MemoryError":
            return True
        # The one failure the interpreter absorbs: the warning machinery asks
        # for the caller's frame object, and PyThreadState_GetFrame clears the
        # MemoryError of one it cannot make, so the warning goes out with a
        # fallback location and the exec goes on.
        injected = self.got["injected"]
        self.check(injected is None or injected[1] == 0 or MISMATCH_312 in self.got["warnings"],
                   "an injected allocation failure was swallowed")
        return False

    # --- what a create and exec must do ---------------------------------------------------

    def version_warning(self):
        return [MISMATCH_312] if self.version312 else []

    def after_create(self, op, plant):
        """Checks a load, import or create by hand that reached the create slot."""
        got, kind = self.got, plant[0] if plant else None
        self.check(got["used"], "the create slot was not reached")
        if self.allocation_failed(plant):
            return self.after_allocation_failure(op, plant)
        if self.owner == "sub":
            return self.failed_with(["ImportError", INTERP_CHANGE])
        self.owner = "main"
        if self.executed:
            # Handed back: nothing read from the spec, nothing run by exec.
            self.check(got["error"] is None and got["module"] == "first" and got["warnings"] == [],
                       "the process's module was not handed back")
            if op == "create_pending":
                self.pending = ("first", plant)
            elif op == "import":
                self.entry = "first"
            return None
        if kind == "raise":
            self.failed_with(["Planted", "parent"])
            return self.check(got["warnings"] == [], "a create that failed warned")
        if op == "create_pending":
            self.check(got["error"] is None and got["module"] == "fresh", "a fresh module was not made")
            self.pending = ("fresh", plant)
            return None
        return self.after_fresh_exec(op, plant)

    def after_fresh_exec(self, op, plant):
        """Checks the exec of a fresh module, with what was planted for it."""
        got, kind = self.got, plant[0] if plant else None
        if self.allocation_failed(plant):
            return self.after_allocation_failure(op, plant)
        if kind == "werror" and self.version312:
            self.failed_with(["RuntimeWarning", MISMATCH_312])
            self.check(got["warnings"] == [], "the warning that failed the exec was also shown")
            self.retained = "late"
        elif plant == ["collide", "__builtins__"]:
            self.failed_with(["Planted", "__builtins__"])
            self.check(got["warnings"] == [], "a failure before the version check warned")
            self.retained = "dict"
        elif plant == ["collide", "__test__"]:
            self.failed_with(["Planted", "__test__"], ENTRY)
            self.check(got["warnings"] == self.version_warning(), "the version warning was not shown once")
            self.retained = "late"
        else:
            self.check(got["error"] is None and got["module"] == "new", "the first exec did not succeed")
            self.check(got["warnings"] == self.version_warning(), "the version warning was not shown once")
            self.executed, self.retained = True, None
            if self.entry == "absent":
                self.entry = "first"
        self.state_builtins = 1
        if op == "import" and got["error"]:
            self.entry = "absent"
        return None

    def after_allocation_failure(self, op, plant):
        """A failed allocation fails the load cleanly, wherever it falls; what the process holds is probed."""
        got, stage = self.got, plant[1]
        seen, failed = got["injected"]
        self.check(got["error"][0] == "MemoryError" and failed == 1 and seen > plant[2],
                   "an injected failure did not fail the load with MemoryError")
        self.check(got["tb"] in ([], ENTRY) and (stage == "exec" or got["tb"] == []),
                   "an entry on a failure that is not late")
        self.check(got["warnings"] in ([], self.version_warning()), "an unexpected warning")
        self.unsure = True
        probe = got["probe"]
        if self.owner == "sub":
            # The interpreter failed before the create slot could refuse.
            return self.check(probe == INTERP_CHANGE, "the process was rebound")
        self.owner = "main"
        if self.executed:
            return self.check(probe == "first", "the process lost its module")
        self.check(probe in ("none", "taken"), "the probe was handed a module it should not have")
        if probe == "taken":
            # The interpreter failed after the exec succeeded: the module stays taken.
            self.check(stage == "exec" and got["tb"] == [], "a module was taken by a failed exec")
            self.executed, self.retained, self.state_builtins = True, None, 1
            if op != "import" and self.entry == "absent":
                self.entry = "first"
        if op == "import":
            self.entry = "absent"
        return None

    # --- the operations -------------------------------------------------------------------

    @rule(plant=PLANTS)
    def arm_failure(self, plant):
        self.send(op="arm", plant=plant)
        self.armed = plant

    def load_op(self, op, name=None, plant=None):
        """One load; plant, if any, is armed with it (so that failures are not rare)."""
        if plant is not None:
            self.armed = plant
        plant = self.armed
        got = self.send(op=op, name=name, plant=self.armed)
        if op == "import" and self.entry != "absent":
            self.check(got["error"] is None and got["module"] == self.entry and not got["used"],
                       "an import did not return sys.modules' entry")
            return
        self.armed = None
        self.after_create(op, plant)

    @rule(plant=MAYBE_PLANT)
    def import_module(self, plant=None):
        self.load_op("import", plant=plant)

    @rule(plant=MAYBE_PLANT)
    def load_by_hand_fresh_name(self, plant=None):
        self.fresh_names += 1
        self.load_op("load", f"fresh{self.fresh_names}.vostrimel", plant)

    @rule(plant=MAYBE_PLANT)
    def load_by_hand_qualified_name(self, plant=None):
        self.load_op("load", "quarn.vostrimel", plant)

    @precondition(lambda self: self.pending is None)
    @rule(qualified=st.booleans(), plant=MAYBE_PLANT)
    def create_by_hand(self, qualified, plant=None):
        self.load_op("create_pending", "quarn.vostrimel" if qualified else "pending.vostrimel", plant)

    @precondition(lambda self: self.pending is not None)
    @rule()
    def exec_created_module(self):
        (kind, plant), self.pending = self.pending, None
        got = self.send(op="exec_pending")
        if self.allocation_failed(plant):
            self.after_allocation_failure("exec_pending", plant)
        elif kind == "first":
            self.check(got["error"] is None and got["module"] == "first", "the handed-back module failed")
        elif self.executed:
            self.failed_with(["RuntimeError", REINIT])
            self.check(got["warnings"] == [], "a refused exec warned")
        else:
            self.after_fresh_exec("exec_pending", plant)

    @rule()
    def delete_sys_modules_entry(self):
        self.send(op="del")
        self.entry = "absent"

    @rule()
    def plant_stranger_entry(self):
        self.send(op="stranger")
        self.entry = "stranger"

    @rule()
    def import_in_legacy_subinterpreter(self):
        got = self.send(op="subinterpreter")
        self.immortal = FREE_THREADED
        if self.owner is None:
            self.check(got["error"] is None, "the first interpreter was refused")
            # Its exec took over the process's references.
            self.owner, self.retained, self.state_builtins = "sub", None, 0
        else:
            self.check(got["error"] == ["ImportError", INTERP_CHANGE], "a second interpreter was not refused")

    # --- what holds after every step ------------------------------------------------------

    def learn_what_the_failure_left(self):
        """After an injected failure, where it fell decides what the process holds; take it from the child."""
        got, self.unsure = self.got, False
        if self.executed:
            return
        self.retained = "late" if got["namespaces"] == 1 else None
        if not FREE_THREADED:
            if self.retained is None and got["spec_refs"] == [1]:
                self.retained = "dict"
            self.state_builtins = got["builtins"] - (self.retained == "late")
            self.check(self.state_builtins in (0, 1), "references to builtins grow")

    @invariant()
    def process_matches_the_model(self):
        got = self.got
        if not got:
            return
        if self.unsure:
            self.learn_what_the_failure_left()
        self.check(got["sys_modules"] == self.entry, f"sys.modules should hold {self.entry}")
        self.check(got["attribute"] != "other", "the package holds a module that is not the process's")
        alive = self.executed or self.retained == "late"
        if not self.immortal:
            self.check(got["half_made"] == 0, "a module from a failed load is still alive")
            self.check(got["namespaces"] == int(alive), "not exactly one namespace alive, or a stray one")
        if FREE_THREADED:
            return      # biased, lazily merged reference counts say nothing step by step
        # builtins: once by the process, once by the live namespace; what an exec replaces is released.
        self.check(got["builtins"] == (2 if self.executed else self.state_builtins + alive),
                   "references to builtins grow or vanish")
        if not (self.pending and self.pending[0] == "fresh"):
            held = [1] if self.executed or self.retained else []
            self.check(got["spec_refs"] == held and got["loader_refs"] == held,
                       "a spec or loader is held by something other than the namespace")


@contextlib.contextmanager
def machines(build, cwd):
    """Machines run against build in cwd, with fresh counters; the spare children are closed after."""
    ImportProtocol.build, ImportProtocol.cwd = build, cwd
    ImportProtocol.sequences = ImportProtocol.steps = 0
    ImportProtocol.outcomes.clear()
    try:
        yield
    finally:
        for child in ImportProtocol.spares.values():
            child.close()
        ImportProtocol.spares.clear()


def run_machine(build, cwd, budget):
    with machines(build, cwd):
        run_state_machine_as_test(ImportProtocol, settings=settings(
            max_examples=budget, stateful_step_count=STEPS, derandomize=not HUNT, database=None, deadline=None,
            suppress_health_check=list(HealthCheck), print_blob=False))


@pytest.mark.long
def test_random_sequences_match_the_model(build, report, tmp_path):
    run_machine(build, tmp_path, BUDGET)
    outcomes = ", ".join(f"{k} {n}" for k, n in ImportProtocol.outcomes.most_common())
    report(f"import protocol states: {ImportProtocol.sequences} sequences, {ImportProtocol.steps} steps ({outcomes})")


# Orders worth keeping whatever the search draws: (3.12 word, steps as rule and arguments).
SEQUENCES = {
    "load-under-another-name-after-del": (False, [
        ("import_module", {}), ("delete_sys_modules_entry", {}), ("load_by_hand_fresh_name", {}),
        ("import_module", {})]),
    "failed-load-after-import": (False, [
        ("import_module", {}), ("arm_failure", {"plant": ["alloc", "create", 0]}),
        ("load_by_hand_fresh_name", {}), ("arm_failure", {"plant": ["alloc", "exec", 0]}),
        ("load_by_hand_qualified_name", {})]),
    "subinterpreter-between-failures": (True, [
        ("arm_failure", {"plant": ["collide", "__test__"]}), ("load_by_hand_fresh_name", {}),
        ("import_in_legacy_subinterpreter", {}), ("arm_failure", {"plant": ["werror"]}), ("import_module", {}),
        ("import_module", {})]),
    "planted-failure-then-reimport": (False, [
        ("import_module", {}), ("arm_failure", {"plant": ["collide", "__builtins__"]}),
        ("delete_sys_modules_entry", {}), ("import_module", {}), ("import_module", {})]),
    "second-module-made-before-the-first-exec": (False, [
        ("create_by_hand", {"qualified": False}), ("load_by_hand_fresh_name", {}), ("exec_created_module", {})]),
    "subinterpreter-first": (False, [
        ("import_in_legacy_subinterpreter", {}), ("import_module", {}), ("load_by_hand_qualified_name", {}),
        ("import_in_legacy_subinterpreter", {})]),
    # Found by the search: the 3.12 word's warning absorbs this failed allocation (the numbering is 3.13.0's).
    "allocation-failure-absorbed-by-the-warning": (True, [
        ("load_by_hand_fresh_name", {"plant": ["collide", "__builtins__"]}),
        ("import_module", {"plant": ["alloc", "exec", 6]})]),
    "stranger-entry-kept": (True, [
        ("plant_stranger_entry", {}), ("load_by_hand_qualified_name", {}), ("import_module", {}),
        ("delete_sys_modules_entry", {}), ("import_module", {})]),
}


def test_a_child_that_hangs_is_stopped_and_fails_with_what_it_printed(monkeypatch, tmp_path):
    monkeypatch.setattr(sys.modules[__name__], "STEP_TIMEOUT", 3)
    hangs = ("import json, sys, time\nsys.stdin.readline()\nprint(json.dumps({'step': 1}), flush=True)\n"
             "print('stuck in step 2', file=sys.stderr, flush=True)\nsys.stdin.readline()\ntime.sleep(600)\n")
    child = Child(python_env(None, site=tmp_path), tmp_path, code=hangs)
    assert child.send({"op": "first"}) == {"step": 1}
    with pytest.raises(AssertionError) as caught:
        child.send({"op": "second"})
    assert "within 3 s" in str(caught.value) and "stuck in step 2" in str(caught.value)
    assert '{"step": 1}' in str(caught.value)
    assert child.process.poll() is not None


@pytest.mark.parametrize("case", sorted(SEQUENCES))
def test_sequence_matches_the_model(build, tmp_path, case):
    version312, steps = SEQUENCES[case]
    with machines(build, tmp_path):
        machine = ImportProtocol()
        try:
            machine.start(version312)
            for name, arguments in steps:
                getattr(machine, name)(**arguments)
                machine.process_matches_the_model()
        finally:
            machine.teardown()


# Faults the machine must find by itself, each in a library built with it.
MUTATIONS = {
    "failure-keeps-registration": ("    unregister_module(module);", "    (void)unregister_module;",
                                   "sys.modules should hold absent"),
    "replaced-builtins-kept": ("Py_XSETREF(module_state.builtins_module, builtins_module);",
                               "module_state.builtins_module = builtins_module;", "references to builtins"),
}


@pytest.mark.long
@pytest.mark.skipif(LANE.name != "plain", reason="one lane is enough to show the machine finds faults")
@pytest.mark.parametrize("mutation", sorted(MUTATIONS))
def test_machine_finds_a_planted_fault(build, report, tmp_path, mutation):
    old, new, complaint = MUTATIONS[mutation]
    source = mutated_sources(tmp_path, "module/module_exec.cpp", old, new)
    site, _ = lay_out(cmake_build(source, tmp_path / "build"), EXT_SUFFIX)
    with pytest.raises(AssertionError) as caught:
        run_machine(dataclasses.replace(build, site=site), tmp_path, BUDGET)
    message = str(caught.value)
    assert complaint in message, message[:3000]
    shrunk = re.search(r"^for command in (\[.*\]):$", message, re.M).group(1)
    word = re.search(r"version312=(\w+)", message).group(1)
    report(f"{mutation}: caught ({ImportProtocol.sequences} sequences with shrinking); "
           f"shrunk to {shrunk}, 3.12 word {word}")
