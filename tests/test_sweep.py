"""Fail the allocations that the module's create and exec make, one per fresh process: one failure, or every one from there on."""
import concurrent.futures
import os

import pytest

from helpers import COMPLETE, ENTRY, LOAD

# The injector is armed only around the interpreter's create and exec calls;
# the import system's other steps run unarmed in between, as importlib does them.
# PLANT makes a late step fail first (its dict store meets a key that raises on
# comparison), so that the allocations of the failure path are the ones failed.
SWEEP = LOAD + """
import _quarn_testing as T
import importlib._bootstrap as bootstrap
MODE, PLANT, N, MASK = {mode!r}, {plant!r}, {n}, {mask}
spec = importlib.util.find_spec(NAME) if MODE == 'import' else spec_for('elsewhere.vostrimel')
loader_refs = sys.getrefcount(spec.loader)
reported = []
sys.unraisablehook = lambda u: reported.append(str(u.err_msg))

def armed(fail_at, call, arg):
    gc.collect()
    T.alloc_arm(fail_at, MASK)
    try:
        return call(arg), None
    except BaseException as e:
        return None, e
    finally:
        counts.append(T.alloc_disarm())

counts = []
failed_module = None
module, exc = armed(N, _imp.create_dynamic, spec)
stage = 'create'
if exc is None:
    bootstrap._init_module_attrs(spec, module)
    if MODE == 'import':
        sys.modules[NAME] = module
    planted = T.Collide({{'step11': NAME, 'step12': '__test__'}}[PLANT]) if PLANT else None
    if PLANT == 'step11':
        sys.modules[planted] = 1
    elif PLANT == 'step12':
        vars(module)[planted] = 1
    stage = 'exec'
    _, exc = armed(N - counts[0][0] if N >= 0 else -1, _imp.exec_dynamic, module)
    if PLANT == 'step11':
        del sys.modules[planted]
    if exc is not None:
        failed_module = weakref.ref(module)
        if MODE == 'import':
            sys.modules.pop(NAME, None)   # as the import system does on failure
        # Nothing of the failed module may stay bound where an import finds it.
        half_made = sys.modules.get(NAME) is module or getattr(quarn, 'vostrimel', None) is module
        builtins_set = '__builtins__' in vars(module)
    del module
seen = sum(c[0] for c in counts)
injected = sum(c[1] for c in counts)
if exc is None:
    print(json.dumps({{'seen': seen, 'injected': injected}}))
    raise SystemExit
result = {{
    'seen': seen, 'injected': injected, 'stage': stage, 'type': type(exc).__name__, 
    'entry': ours(exc) == {entry!r},
    'entry_last': exc.__traceback__ is not None and last_entry(exc) == SOURCE_PATH,
    'half_made': stage == 'exec' and half_made,
    'builtins_set': stage == 'exec' and builtins_set,
}}
del exc
gc.collect()
import quarn.vostrimel as m
# A failure in the interpreter's own code after a successful exec leaves the
# module taken: the retry is handed that same module.
result['taken'] = failed_module is not None and failed_module() is m
result['module_freed'] = failed_module is None or failed_module() is None or result['taken']
result['retry_complete'] = sorted(vars(m)) == {complete!r} and m.__test__ == {{}}
result['namespaces'] = len(namespaces())
result['loader_refs'] = sys.getrefcount(spec.loader) - loader_refs
result['reported'] = reported
print(json.dumps(result))
"""

TRANSIENT, PERSISTENT = 7, 7 | 8   # all three allocator domains; 8: every allocation from the chosen one on fails

# (mode, plant): the late failures come from a colliding key in the namespace
# (step 12, either way of loading) or in sys.modules (step 11, a load by hand
# under another name, the one that registers the module itself).
SWEEPS = [("import", None), ("manual", None),
          ("import", "step12"), ("manual", "step12"), ("manual", "step11")]


def sweep_one(run_py, mode, plant, mask, n):
    got = run_py(SWEEP.format(mode=mode, plant=plant, n=n, mask=mask, complete=COMPLETE, entry=ENTRY))
    if got.returncode != 0:
        return {"crash": got.returncode, "stderr": got.stderr[-3000:]}
    return got.json()


@pytest.mark.parametrize("kind", ["transient", "persistent"])
@pytest.mark.parametrize("mode, plant", SWEEPS)
def test_allocation_sweep(run_py, report, mode, plant, kind):
    mask = PERSISTENT if kind == "persistent" else TRANSIENT
    total = sweep_one(run_py, mode, plant, mask, -1)
    assert "crash" not in total and total["injected"] == 0
    points = total["seen"]
    with concurrent.futures.ThreadPoolExecutor(min(8, len(os.sched_getaffinity(0)))) as pool:
        results = list(pool.map(lambda n: sweep_one(run_py, mode, plant, mask, n), range(points)))

    crashes = [(n, r) for n, r in enumerate(results) if "crash" in r]
    assert crashes == []
    failures = [(n, r) for n, r in enumerate(results) if r["injected"] and "stage" in r]
    unraised = [n for n, r in enumerate(results) if r["injected"] and "stage" not in r]
    leaks = [n for n, r in failures
             if not r["module_freed"] or r["namespaces"] != 1 or (r["loader_refs"] and not r["taken"])]
    late = [n for n, r in failures if r["entry"]]
    taken = [n for n, r in failures if r["taken"]]
    exec_failures = [n for n, r in failures if r["stage"] == "exec" and not r["taken"]]
    report(f"{kind} {mode} sweep{f', {plant} planted' if plant else ''}: {points} allocation points covered, "
           f"{len(failures)} clean failures ({len(failures) - len(exec_failures) - len(taken)} in create, "
           f"{len(exec_failures)} in exec, {len(taken)} in the interpreter after exec), {len(unraised)} absorbed, "
           f"crashes {len(crashes)}, leaks {len(leaks)}, {len(late)} late-step failures with the entry")

    # The planted step raises its own error unless memory ran out first.
    allowed = {"MemoryError", "LookupError"} if plant else {"MemoryError"}
    assert [(n, r["type"]) for n, r in failures if r["type"] not in allowed] == []
    # No failed allocation is swallowed on the way: each one fails the import.
    assert unraised == []
    assert leaks == []
    assert [n for n, r in failures if not r["retry_complete"]] == []
    assert [n for n, r in failures if r["half_made"] and not r["taken"]] == []
    # The clean-up never has anything to report, out of memory or not.
    assert [n for n, r in failures if r["reported"]] == []
    # Every counted point was reached and failed in its own run.
    assert [n for n, r in enumerate(results) if r["injected"] < 1 or (kind == "transient" and r["injected"] != 1)] == []
    if plant:
        # Past the point where the planted step fails, only the failure path
        # allocates: with memory back after one failure, those runs keep the
        # planted error, with the entry when memory allowed it. (Out of memory
        # for good, the entry's code object fails and its MemoryError wins.)
        if kind == "transient":
            assert any(r["type"] == "LookupError" and r["entry"] for _, r in failures)
            assert any(r["type"] == "LookupError" and not r["entry"] for _, r in failures)
        return
    if kind == "persistent":
        # Out of memory for good, the entry cannot be made either: each late
        # failure is still a clean MemoryError that leaves nothing behind.
        assert all(results[n]["builtins_set"] for n in late)
        return
    # The entry marks exactly the failures after the string table: a run of
    # the last exec failures, each after __builtins__ was set, each with the
    # entry as the traceback's last line.
    assert late and late == exec_failures[len(exec_failures) - len(late):]
    assert all(results[n]["builtins_set"] and results[n]["entry_last"] for n in late)
    early_exec = [n for n in exec_failures if n not in late]
    assert any(results[n]["builtins_set"] for n in early_exec), "no failure between the early and late steps"
