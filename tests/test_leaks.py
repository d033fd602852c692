"""Repeated imports leave reference counts flat and lose no more blocks than a baseline module does."""
import pytest

from helpers import LOAD
from suite import DEBUG_BUILD, EXT_SUFFIX, FREE_THREADED, PLAIN_SETUP, mutated_sources
from tools.lanes.build import cmake_build, lay_out

pytestmark = pytest.mark.skipif(not PLAIN_SETUP, reason="block counts need the interpreter's own allocator")

# growth(shape) runs shape a few hundred times to settle caches, then reports
# the smallest block-count growth over three rounds and the reference-count
# change of every watched object over all rounds.
LEAKS = LOAD + """
import _interpreters, builtins

spec = spec_for('elsewhere.vostrimel')
spec.submodule_search_locations = ['/nowhere']
# Made at run time, so not interned: its count is this module's to keep flat.
spec.name = '.'.join(['elsewhere', 'vostrimel'])
base_spec = importlib.util.find_spec('quarn._quarn_baseline')
# The support module the exec keeps: one in place already, so its count can be watched.
support = sys.modules.setdefault('_quarn_vostrimel_support', type(sys)('_quarn_vostrimel_support'))
watched = {'builtins': builtins, 'spec': spec, 'loader': spec.loader,
           'locations': spec.submodule_search_locations, 'name': spec.name, 'support': support,
           'package': sys.modules['quarn'],
           # A string-table text that no other code interns first: its count is the table's.
           'table entry': sys.intern(''.join(['cline_in', '_traceback']))}
if SHAPE != 'failed':
    # The failed shape needs the module not yet taken.
    import quarn.vostrimel as module, quarn._quarn_baseline
    watched['module'] = module

def growth(shape, n, settle=300):
    for _ in range(settle):
        shape()
    refs = {k: sys.getrefcount(v) for k, v in watched.items()}
    rounds = []
    for _ in range(3):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(n):
            shape()
        gc.collect()
        rounds.append(sys.getallocatedblocks() - before)
    return [min(rounds), {k: sys.getrefcount(v) - refs[k] for k, v in watched.items()}]

def failed_exec():
    m = _imp.create_dynamic(spec)
    vars(m)[Collide('__test__')] = 1
    try:
        _imp.exec_dynamic(m)
    except Planted:
        pass

if SHAPE == 'failed':
    # The code object of the failure's traceback entry, cached by the first failure.
    m = _imp.create_dynamic(spec)
    vars(m)[Collide('__test__')] = 1
    try:
        _imp.exec_dynamic(m)
    except Planted as e:
        tb = e.__traceback__
        while tb.tb_frame.f_code.co_filename != SOURCE_PATH:
            tb = tb.tb_next
        watched['code'] = tb.tb_frame.f_code
        del tb, e
    del m

def failed_baseline():
    m = _imp.create_dynamic(base_spec)
    vars(m)['__test__'] = Collide('__test__')
    try:
        raise Planted()
    except Planted:
        pass

def reimport():
    del sys.modules[NAME]
    import quarn.vostrimel

def reimport_baseline():
    del sys.modules['quarn._quarn_baseline']
    import quarn._quarn_baseline

def refused_subinterpreter(code='import quarn.vostrimel'):
    iid = _interpreters.create('legacy')
    exc = _interpreters.exec(iid, code)
    _interpreters.destroy(iid)
    assert exc.type.__name__ == 'ImportError', exc

def baseline_subinterpreter():
    refused_subinterpreter('import quarn._quarn_baseline')

class HostileSpec:
    '''Answers the interpreter's own reads, then fails the create slot's read of the loader.'''
    name, origin = spec.name, spec.origin
    @property
    def loader(self):
        raise LookupError('loader')

hostile_spec = HostileSpec()
def hostile():
    try:
        _imp.create_dynamic(hostile_spec)
    except LookupError:
        pass

class HostileBaselineSpec:
    '''The same failure for the baseline, whose create slot reads only the name: the interpreter's own two
    reads of it are answered, the create slot's fails.'''
    origin = base_spec.origin
    reads = 0
    @property
    def name(self):
        self.reads = (self.reads + 1) % 3
        if self.reads == 0:
            raise LookupError('name')
        return base_spec.name

hostile_baseline_spec = HostileBaselineSpec()
def hostile_baseline():
    try:
        _imp.create_dynamic(hostile_baseline_spec)
    except LookupError:
        pass

def settle():
    '''What regrtest -R clears before it counts: the interpreter's caches (the type attribute cache among
    them; 3.13's name for sys._clear_type_cache), then garbage. CPython's
    PyObject_GetAttrString makes a new name string each call (the interpreter's reads of spec.name,
    the create slots' own reads), and the cache keeps a reference to each name in the entry its
    address selects: a few dozen strings kept a round, at random, for a few thousand calls, with
    either module.'''
    sys._clear_internal_caches()
    gc.collect()

kept = [None]

def deltas(shape, n, warmup=12, measured=8, leak_in=None):
    '''As regrtest -R does: per round of n calls, the change of the total reference
    count and of the allocated blocks, after warm-up rounds, in which the failing
    shapes fill the interpreter's free lists and caches. leak_in, a measured
    round's index, keeps one object in that round alone: the check must see it.'''
    out = []
    for r in range(warmup + measured):
        settle()
        refs, blocks = sys.gettotalrefcount(), sys.getallocatedblocks()
        for _ in range(n):
            shape()
        if r - warmup == leak_in:
            kept[0] = object()
        settle()
        if r >= warmup:
            out.append([sys.gettotalrefcount() - refs, sys.getallocatedblocks() - blocks])
    return out

SHAPES = {'failed': (failed_exec, failed_baseline),
          'hostile': (hostile, hostile_baseline),
          'reimport': (reimport, reimport_baseline),
          'subinterpreter': (refused_subinterpreter, baseline_subinterpreter)}
ours, theirs = SHAPES[SHAPE]
if ROUNDS:
    print(json.dumps([deltas(ours, n, leak_in=LEAK_IN), deltas(theirs, n)]))
    raise SystemExit
settle = 300 if n > 100 else 3
print(json.dumps([growth(ours, n, settle), growth(theirs, n, settle)[0]]))
"""

FLAT = {"builtins": 0, "spec": 0, "loader": 0, "locations": 0, "name": 0, "support": 0, "package": 0,
        "table entry": 0}


# The re-import shape loses one block per cycle in both modules: CPython's
# own, when a create slot hands back an already executed module
# (PyModule_FromDefAndSpec2 resets the module's state pointer without freeing
# it, and PyModule_ExecDef allocates a new zero-size block). The baseline
# shares it, so only what ours loses beyond that counts.
ITERATIONS = {"failed": 1000, "reimport": 3000, "subinterpreter": 10}
# What the figures call each shape. A legacy subinterpreter costs thousands of
# blocks of CPython's own for either module (its caches and interned
# strings); the check is against the baseline's, never against zero.
DESCRIBED = {"failed": "exec failed late", "reimport": "del sys.modules entry and re-import",
             "subinterpreter": "legacy subinterpreter refused"}


def measure(run_py, shape, site=None):
    prelude = f"SHAPE, n, ROUNDS, LEAK_IN = {shape!r}, {ITERATIONS[shape]}, False, None\n"
    (ours, refs), baseline = run_py(prelude + LEAKS, site=site).ok()
    return ours, refs, baseline


@pytest.mark.parametrize("shape", ["failed", "reimport", "subinterpreter"])
def test_repeated_imports_leak_nothing(run_py, report, shape):
    ours, refs, baseline = measure(run_py, shape)
    report(f"leak check, {ITERATIONS[shape]} x {DESCRIBED[shape]}: blocks gained {ours} "
           f"(the baseline module's {baseline}), reference counts {refs}")
    # The free-threaded build splits reference counts into a thread-local and
    # a shared part and merges them lazily: sys.getrefcount deltas there do not
    # measure what this code holds.
    if not FREE_THREADED:
        assert refs == (dict(FLAT, code=0) if shape == "failed" else dict(FLAT, module=0))
    # Beyond the baseline's loss, less than one block per import: a few
    # blocks of one-time growth or shrinkage (free lists, caches) on either
    # side are not a leak; one lost block per import is. (Dividing each count
    # by n first would turn the baseline's 2999 against ours' 3001 into 0
    # against 1 whenever CPython happens to free two blocks in its round.)
    assert ours - baseline < ITERATIONS[shape]


@pytest.mark.parametrize("source_file, release, caught_by", [
    # The loader and search locations copied into each fresh module keep an extra reference.
    ("module/module_create.cpp", "    Py_DECREF(value);\n", "references"),
    # The failed module itself is never released: its namespace and more stay.
    ("module/module_exec.cpp", "    Py_XDECREF(given_up);\n", "blocks"),
], ids=["copied-attribute", "failed-module"])
def test_leak_check_catches_a_planted_leak(run_py, tmp_path, source_file, release, caught_by):
    if caught_by == "references" and FREE_THREADED:
        pytest.skip("reference-count deltas are not measurable on the free-threaded build")
    # The same sources with one release taken out.
    replacement = "    (void)given_up;\n" if "given_up" in release else "    (void)0;\n"
    source = mutated_sources(tmp_path, source_file, release, replacement)
    site, _ = lay_out(cmake_build(source, tmp_path / "build"), EXT_SUFFIX)
    ours, refs, baseline = measure(run_py, "failed", site=site)
    n = ITERATIONS["failed"]
    if caught_by == "references":
        assert refs["loader"] == refs["locations"] == 3 * n and refs["spec"] == 0
    else:
        assert ours - baseline >= n


def excess_rounds(ours, baseline):
    """The measured rounds in which ours grew beyond the baseline: [(round, [references, blocks] beyond it)]."""
    excess = [[o - b for o, b in zip(our_round, base_round)] for our_round, base_round in zip(ours, baseline)]
    return [(r, e) for r, e in enumerate(excess) if any(x > 0 for x in e)]


def debug_rounds(run_py, shape, n, leak_in=None):
    return run_py(f"SHAPE, n, ROUNDS, LEAK_IN = {shape!r}, {n}, True, {leak_in!r}\n" + LEAKS).ok()


# A debug interpreter counts every reference and block. With the type cache
# cleared before each count (settle()), every round after warm-up ties with
# the baseline's exactly, so a round that grows beyond it is a leak, however
# rare: not regrtest's rule (growth in every round), which a leak that skips
# one round, or a tie in the first, would pass.
@pytest.mark.skipif(not DEBUG_BUILD, reason="sys.gettotalrefcount exists only on a debug build")
@pytest.mark.parametrize("shape, n", [("failed", 100), ("reimport", 100), ("subinterpreter", 5), ("hostile", 100)])
def test_rounds_settle_as_the_baseline_does(run_py, report, shape, n):
    ours, baseline = debug_rounds(run_py, shape, n)
    report(f"debug rounds, {shape} x{n}: ours [refs, blocks] per round {ours}, baseline {baseline}")
    assert excess_rounds(ours, baseline) == [], f"ours {ours}, the baseline's {baseline}"


@pytest.mark.skipif(not DEBUG_BUILD, reason="sys.gettotalrefcount exists only on a debug build")
def test_rounds_see_one_object_kept_in_one_round(run_py):
    ours, baseline = debug_rounds(run_py, "hostile", 100, leak_in=3)
    assert excess_rounds(ours, baseline) == [(3, [1, 1])], f"ours {ours}, the baseline's {baseline}"
