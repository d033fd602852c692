"""Fail each allocation that the module's create and exec make, one per fresh process."""
import concurrent.futures
import os

import pytest

from helpers import COMPLETE, LOAD

# The injector is armed only around the interpreter's create and exec calls;
# the import system's other steps run unarmed in between, as importlib does them.
SWEEP = LOAD + """
import _quarn_testing as T
import importlib._bootstrap as bootstrap
MODE, N = {mode!r}, {n}
spec = importlib.util.find_spec(NAME) if MODE == 'import' else spec_for('elsewhere.vostrimel')
loader_refs = sys.getrefcount(spec.loader)

def armed(fail_at, call, arg):
    gc.collect()
    T.alloc_arm(fail_at)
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
    stage = 'exec'
    _, exc = armed(N - counts[0][0] if N >= 0 else -1, _imp.exec_dynamic, module)
    if exc is not None:
        failed_module = weakref.ref(module)
        if MODE == 'import':
            sys.modules.pop(NAME, None)   # as the import system does on failure
        half_made = sys.modules.get(NAME) is module
        builtins_set = '__builtins__' in vars(module)
    del module
seen = sum(c[0] for c in counts)
injected = sum(c[1] for c in counts)
if exc is None:
    print(json.dumps({{'seen': seen, 'injected': injected}}))
    raise SystemExit
result = {{
    'seen': seen, 'injected': injected, 'stage': stage, 'type': type(exc).__name__,
    'entry': ours(exc) == [['init quarn.vostrimel', 1]],
    'entry_last': last_entry(exc) == 'quarn/vostrimel.cpp',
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
print(json.dumps(result))
"""


def sweep_one(run_py, mode, n):
    got = run_py(SWEEP.format(mode=mode, n=n, complete=COMPLETE))
    if got.returncode != 0:
        return {"crash": got.returncode, "stderr": got.stderr[-3000:]}
    return got.json()


@pytest.mark.parametrize("mode", ["import", "manual"])
def test_allocation_sweep(run_py, report, mode):
    total = sweep_one(run_py, mode, -1)
    assert "crash" not in total and total["injected"] == 0
    points = total["seen"]
    with concurrent.futures.ThreadPoolExecutor(min(8, os.cpu_count() or 1)) as pool:
        results = list(pool.map(lambda n: sweep_one(run_py, mode, n), range(points)))

    crashes = [(n, r) for n, r in enumerate(results) if "crash" in r]
    assert crashes == []
    failures = [(n, r) for n, r in enumerate(results) if r["injected"] and "stage" in r]
    unraised = [n for n, r in enumerate(results) if r["injected"] and "stage" not in r]
    leaks = [n for n, r in failures
             if not r["module_freed"] or r["namespaces"] != 1 or (r["loader_refs"] and not r["taken"])]
    late = [n for n, r in failures if r["entry"]]
    taken = [n for n, r in failures if r["taken"]]
    exec_failures = [n for n, r in failures if r["stage"] == "exec" and not r["taken"]]
    report(f"{mode} sweep: {points} allocation points covered, {len(failures)} clean failures "
           f"({len(failures) - len(exec_failures) - len(taken)} in create, {len(exec_failures)} in exec, "
           f"{len(taken)} in the interpreter after exec), {len(unraised)} absorbed, "
           f"crashes {len(crashes)}, leaks {len(leaks)}, {len(late)} late-step failures with the entry")

    assert all(r["type"] == "MemoryError" for _, r in failures), failures
    # No failed allocation is swallowed on the way: each one fails the import.
    assert unraised == []
    assert leaks == []
    assert [n for n, r in failures if not r["retry_complete"]] == []
    assert [n for n, r in failures if r["half_made"] and not r["taken"]] == []
    # The entry marks exactly the failures after the string table: a run of
    # the last exec failures, each after __builtins__ was set, each with the
    # entry as the traceback's last line.
    assert late and late == exec_failures[len(exec_failures) - len(late):]
    assert all(results[n]["builtins_set"] and results[n]["entry_last"] for n in late)
    early_exec = [n for n in exec_failures if n not in late]
    assert any(results[n]["builtins_set"] for n in early_exec), "no failure between the early and late steps"
    # Every counted point was reached and failed in its own run.
    assert [n for n, r in enumerate(results) if r["injected"] != 1] == []
