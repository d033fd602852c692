"""The code-object cache and the traceback entry that a failed initialisation gets."""
import pytest

from helpers import ENTRY_LINE, INIT_FUNC_NAME
from suite import BUILD
from tools import SOURCE_PATH

CODE = """
import _quarn_testing as T, json, sys
def code(name='c'):
    return compile('pass', name, 'exec')
def keys():
    return T.code_cache_state()[2]
"""

MEM = 2  # the PyMem domain, where the cache's array comes from


def test_bisect_matches_bisect_left(run_py):
    # Sorted unique keys of every small size, every probe in and around them.
    mismatches = run_py("""
import _quarn_testing as T, bisect, itertools, json, random
rng = random.Random(7)
bad = []
for n in range(1, 12):
    for _ in range(40):
        ks = sorted(rng.sample(range(-2**31, 2**31), n) if rng.random() < .5 else rng.sample(range(-20, 20), n))
        for probe in {k + d for k in ks for d in (-1, 0, 1)} | {-2**31, 2**31 - 1}:
            if T.code_cache_bisect(tuple(ks), probe) != bisect.bisect_left(ks, probe):
                bad.append([ks, probe])
print(json.dumps(bad[:5]))
""").ok()
    assert mismatches == []


@pytest.mark.parametrize("inserted, expected", [
    ([5, 1, 3], [1, 3, 5]),
    ([3, -2, 2**31 - 1, -2**31, 0, 7], [-2**31, -2, 3, 7, 2**31 - 1]),   # signed order, 0 never stored
    ([1, 2, 3, 4], [1, 2, 3, 4]),                                       # appends
    ([4, 3, 2, 1], [1, 2, 3, 4]),                                       # inserts at index 0
    ([2, 2, 2], [2]),
])
def test_insert_keeps_keys_sorted_and_unique(run_py, inserted, expected):
    got = run_py(CODE + f"""
c = code()
codes = {{}}
for k in {inserted}:
    codes[k] = code(str(k))
    T.code_cache_insert(k, codes[k])
ok = all(T.code_cache_lookup(k) is codes[k] for k in {expected})
print(json.dumps([keys(), ok]))
""").ok()
    assert got == [expected, True]


def test_each_stored_key_holds_a_reference(run_py):
    got = run_py(CODE + """
c = code()
r = sys.getrefcount(c)
for k in (5, 1, 3, 7):   # the first entry, then at the head, between and after the others
    T.code_cache_insert(k, c)
print(json.dumps([sys.getrefcount(c) - r, keys()]))
""").ok()
    assert got == [4, [1, 3, 5, 7]]


def test_replacement_takes_the_new_reference_first(run_py):
    got = run_py(CODE + """
a, b = code('a'), code('b')
T.code_cache_insert(1, a)
ra, rb = sys.getrefcount(a), sys.getrefcount(b)
T.code_cache_insert(1, b)
after = [sys.getrefcount(a) - ra, sys.getrefcount(b) - rb, T.code_cache_lookup(1) is b]
rb = sys.getrefcount(b)
T.code_cache_insert(1, b)
print(json.dumps(after + [sys.getrefcount(b) - rb, T.code_cache_state()[:2]]))
""").ok()
    assert got == [-1, 1, True, 0, [1, 64]]


def test_key_zero_and_lookups_change_nothing(run_py):
    got = run_py(CODE + """
c = code()
before = T.code_cache_state()
r = sys.getrefcount(c)
T.code_cache_insert(0, c)
missing = [T.code_cache_lookup(1), T.code_cache_lookup(0)]
first = [before, T.code_cache_state(), sys.getrefcount(c) - r, missing]
T.code_cache_insert(3, c)
print(json.dumps(first + [[T.code_cache_lookup(k) for k in (0, 2, 4)], T.code_cache_state()]))
""").ok()
    empty = [0, 0, [], False]
    assert got == [empty, empty, 0, [None, None], [None, None, None], [1, 64, [3], True]]


# Whatever the unused entries hold (the array grows into memory that held
# anything) is never found: a key above every stored one is missing.
@pytest.mark.parametrize("stored, probe", [([1, 3, 5], 6), ([1], 2), ([-5, 0x7FFFFFF0], 0x7FFFFFFF)])
def test_lookup_never_reads_past_the_last_entry(run_py, stored, probe):
    got = run_py(CODE + f"""
c, stale = code(), code('stale')
for k in {stored!r}:
    T.code_cache_insert(k, c)
print(json.dumps([T.code_cache_lookup_with_stale_tail({probe}, stale), T.code_cache_lookup({probe}), keys()]))
""").ok()
    assert got == [None, None, stored]


def test_growth_in_steps_of_64(run_py):
    got = run_py(CODE + """
c = code()
capacities = {}
for k in range(1, 194):
    T.code_cache_insert(k, c)
    capacities.setdefault(T.code_cache_state()[1], k)
# Replacing at a full array never grows it.
for k in range(194, 257):
    T.code_cache_insert(k, c)
T.code_cache_insert(100, code('other'))
print(json.dumps([capacities, T.code_cache_state()[:2], keys() == list(range(1, 257))]))
""").ok()
    assert got == [{"64": 1, "128": 65, "192": 129, "256": 193}, [256, 256], True]


# Keys above every stored one, looked up or inserted with the array full, so
# that a search reading one entry past the end reads past the block: the
# debug allocator's patterns there (0xFD after a block, 0xCD in a fresh one)
# are among the probes.
PAST_THE_END = [-33686019, -842150451, -2**31 + 64, 2**31 - 1]


@pytest.mark.parametrize("probe", PAST_THE_END)
def test_keys_past_a_full_array(run_py, probe):
    got = run_py(CODE + f"""
c = code()
for k in range(-2**31, -2**31 + 64):
    T.code_cache_insert(k, c)
full = T.code_cache_state()[:2]
missing = T.code_cache_lookup({probe})
other = code('other')
T.code_cache_insert({probe}, other)
print(json.dumps([full, missing, T.code_cache_state()[:2], T.code_cache_lookup({probe}) is other,
                  keys()[-1], T.code_cache_lookup(-2**31) is c]))
""").ok()
    assert got == [[64, 64], None, [65, 128], True, probe, True]


@pytest.mark.skipif(BUILD.name == "asan", reason="ASan's realloc copies the whole array at every step of this fill")
def test_growth_stops_where_the_count_would_overflow(run_py):
    # Grown to its last step below 2**31 entries the array would overflow its
    # count, so it stops there; below that it grows as ever. Filling 2**25 + 1
    # keys (512 MiB) shows that the limit lies beyond.
    got = run_py(CODE + """
c = code()
T.code_cache_fill(1, 2**25 + 1, c)
state = T.code_cache_state_counts()
print(json.dumps(state))
""", timeout=600).ok()
    assert got == [2**25 + 1, 2**25 + 64]


def test_failed_allocations_leave_the_cache_unchanged(run_py):
    got = run_py(CODE + f"""
c = code()
r = sys.getrefcount(c)
T.code_cache_insert(1, c, 0, {MEM})          # first allocation fails
first = [T.code_cache_state(), sys.getrefcount(c) - r, T.alloc_disarm()[1]]
T.code_cache_insert(1, c)                    # and is tried again
retried = T.code_cache_state()[:2]
for k in range(2, 65):
    T.code_cache_insert(k, c)
r = sys.getrefcount(c)
T.code_cache_insert(100, c, 0, {MEM})        # growth fails
grown = [T.code_cache_state()[:2], sys.getrefcount(c) - r, T.alloc_disarm()[1], T.code_cache_lookup(100)]
T.code_cache_insert(100, c)
print(json.dumps([first, retried, grown, T.code_cache_state()[:2]]))
""").ok()
    assert got == [[[0, 0, [], False], 0, 1], [1, 64], [[64, 64], 0, 1, None], [65, 128]]


ENTRY = f"ENTRY_LINE = {ENTRY_LINE!r}\n" + """
import _quarn_testing as T, json, sys, traceback
def fail():
    raise ValueError('from the module')
def raised_exception():
    try:
        fail()
    except ValueError as e:
        return e
def record(exc, ns, *inject):
    before = exc.__traceback__
    try:
        T.record_traceback_entry(exc, ns, *inject)
    except BaseException as e:
        # The head entry is this function's own frame, added as the call returned.
        return e, e.__traceback__.tb_next, before
def describe(tb):
    f = tb.tb_frame
    return [f.f_code.co_filename, f.f_code.co_name, tb.tb_lineno, f.f_lineno]
"""


def test_entry_heads_the_traceback(run_py):
    got = run_py(ENTRY + """
exc, ns = raised_exception(), {'__name__': 'quarn.vostrimel'}
raised, tb, before = record(exc, ns)
frame = tb.tb_frame
text = ''.join(traceback.format_exception(raised))
print(json.dumps([raised is exc, describe(tb), tb.tb_next is before, frame.f_globals is ns,
                  frame.f_locals is not ns and not frame.f_locals, T.code_cache_state()[:3],
                  ENTRY_LINE in text]))
""").ok()
    assert got == [True, [SOURCE_PATH, INIT_FUNC_NAME, 1, 1], True, True, True,
                   [1, 64, [1]], True]


def test_second_entry_reuses_the_cached_code_object(run_py):
    got = run_py(ENTRY + """
ns = {}
_, first, _ = record(raised_exception(), ns)
_, second, _ = record(raised_exception(), ns)
print(json.dumps([first.tb_frame.f_code is second.tb_frame.f_code,
                  first.tb_frame.f_code is T.code_cache_lookup(1), T.code_cache_state()[:3]]))
""").ok()
    assert got == [True, True, [1, 64, [1]]]


@pytest.mark.parametrize("mask", [7, 7 | 8], ids=["transient", "persistent"])
def test_every_failed_allocation_with_the_code_object_cached(run_py, mask):
    """A later failure reuses the cached code object; failing its frame or entry keeps the exception whole."""
    count = run_py(ENTRY + """
record(raised_exception(), {})
record(raised_exception(), {}, -1)
print(json.dumps(T.alloc_disarm()[0]))
""").ok()
    assert count >= 2
    for n in range(count):
        got = run_py(ENTRY + f"""
record(raised_exception(), {{}})
exc = raised_exception()
refs = sys.getrefcount(exc)
raised, tb, before = record(exc, {{}}, {n}, {mask})
injected = T.alloc_disarm()[1]
added = tb is not before
# What the failed call added holds record()'s frame, which holds exc: let go of all that first.
del raised, tb, before
exc.__traceback__ = None
print(json.dumps([injected > 0, sys.getrefcount(exc) - refs, added, str(exc), T.code_cache_state()[:3]]))
""").ok()
        # The frame or the entry failed: no entry, the exception as it was, its references intact.
        assert got == [True, 0, False, "from the module", [1, 64, [1]]], (n, got)


def test_every_failed_allocation_in_the_entry(run_py):
    """Fail each allocation the entry makes in turn: the outcome is always one of three."""
    count = run_py(ENTRY + """
record(raised_exception(), {}, -1)
print(json.dumps(T.alloc_disarm()[0]))
""").ok()
    assert count >= 3
    outcomes = {}
    for n in range(count + 1):
        got = run_py(ENTRY + f"""
exc = raised_exception()
raised, tb, before = record(exc, {{}}, {n})
injected = T.alloc_disarm()[1]
added = tb is not before and tb is not None and tb.tb_frame.f_code.co_name == 'init quarn.vostrimel'
print(json.dumps([injected, raised is exc, type(raised).__name__, added,
                  (tb.tb_next if added else tb) is before, T.code_cache_state()[0]]))
""").ok()
        injected, same, kind, added, chain_kept, cached = got
        if not injected:
            outcome = "complete"
            assert [same, added, chain_kept, cached] == [True, True, True, 1]
        elif not same:
            outcome = "no code object"           # that failure replaces the exception
            assert [kind, added, cached] == ["MemoryError", False, 0]
        elif added:
            outcome = "entry, not cached"
            assert [chain_kept, cached] == [True, 0]
        else:
            outcome = "no entry"                 # the frame or the entry failed
            assert chain_kept and cached == 1
        outcomes.setdefault(outcome, n)
    assert set(outcomes) == {"complete", "no code object", "entry, not cached", "no entry"}, outcomes
