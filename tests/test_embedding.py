"""An embedding application that finalizes the interpreter and starts a new one gets a whole new module each time."""
import json
import os
import sys
import sysconfig
import textwrap

import pytest

from helpers import ENTRY, INTERP_CHANGE, LOAD, valgrind_blocks
from suite import FREE_THREADED, PLAIN_SETUP, python_env, require
from tools import ROOT, run_bounded, unavailable

ROUNDS = 4
# Round 2 fails a late step first; every round then checks a whole module.
ROUND = LOAD + """
import _interpreters, builtins
failed = None
if ROUND == 2:
    try:
        load(plant=lambda m: vars(m).__setitem__(Collide('__test__'), 1))
    except Planted as e:
        failed = ours(e)
import quarn.vostrimel as m
first = m
del sys.modules[NAME]
import quarn.vostrimel as m
iid = _interpreters.create('legacy')
refused = _interpreters.exec(iid, 'import quarn.vostrimel')
_interpreters.destroy(iid)
print(json.dumps({'round': ROUND, 'builtins': m.__builtins__ is builtins, 'test': m.__test__,
                  'same': m is first, 'refused': [refused.type.__name__, refused.msg], 'failed': failed,
                  'namespaces': len(namespaces()), 'module': id(m)}), flush=True)
"""


def require_shared_library():
    """An interpreter without its shared library is a missing tool: the tests skip saying how to get one, and
    fail under CI."""
    if not sysconfig.get_config_var("Py_ENABLE_SHARED"):
        unavailable(f"embedding needs the interpreter's shared library, and {sys.executable} was built without one: "
                    "run the suite on a CPython 3.13 configured with --enable-shared (pyenv: "
                    "PYTHON_CONFIGURE_OPTS=--enable-shared pyenv install 3.13)", pytest.skip, pytest.fail)


@pytest.mark.parametrize("ci, outcome", [("", pytest.skip.Exception), ("true", pytest.fail.Exception)])
def test_without_a_shared_library_it_skips_saying_how_or_fails_under_ci(monkeypatch, ci, outcome):
    real = sysconfig.get_config_var
    monkeypatch.setattr(sysconfig, "get_config_var", lambda name: None if name == "Py_ENABLE_SHARED" else real(name))
    monkeypatch.setenv("CI", ci)
    with pytest.raises(outcome) as raised:
        require_shared_library()
    assert "--enable-shared" in str(raised.value)


@pytest.fixture(scope="module")
def embed_rounds(tmp_path_factory):
    """The embedding program, built against this interpreter's shared library."""
    require_shared_library()
    out = tmp_path_factory.mktemp("embed") / "embed_rounds"
    var = sysconfig.get_config_var
    # LIBDIR is where the interpreter was built for; an interpreter moved since
    # (copied elsewhere, relocated) has its library beside its own prefix.
    libdir = next((d for d in (var("LIBDIR"), os.path.join(sys.base_prefix, "lib"))
                   if os.path.exists(os.path.join(d, var("LDLIBRARY")))), var("LIBDIR"))
    command = ["gcc", "-Wall", "-Wextra", "-Werror", "-g", str(ROOT / "tests" / "ext" / "embed_rounds.c"),
               f"-I{sysconfig.get_path('include')}", "-o", str(out), f"-L{libdir}",
               f"-lpython{var('LDVERSION')}", f"-Wl,-rpath,{libdir}"]
    done = run_bounded(command, timeout=300)
    assert done.returncode == 0, done.stderr
    return out


def embed_env(build, extra=None):
    """The snippets' environment, with the home of this interpreter: an embedding
    program has no interpreter of its own from which to find the standard library."""
    return python_env(build, {"PYTHONHOME": sys.base_prefix, **(extra or {})})


def rounds_output(done):
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-5000:]
    return [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]


# An application may have used up Py_AtExit's table before the first import: a new runtime is told from the
# finalized one all the same, and never handed its module.
@pytest.mark.parametrize("atexit", ["free", "full-atexit"])
def test_each_runtime_gets_a_whole_module(build, embed_rounds, report, atexit):
    extra = [atexit] if atexit != "free" else []
    done = run_bounded([embed_rounds, ROUNDS, textwrap.dedent(ROUND), *extra], env=embed_env(build), timeout=300)
    rounds = rounds_output(done)
    report(f"embedding rounds, at-exit table {atexit}: " + "; ".join(
        f"round {r['round']}: builtins {r['builtins']}, __test__ {r['test']}, same on re-import {r['same']}, "
        f"refused {r['refused'][0]}, late failure {'entry' if r['failed'] else 'none'}, namespaces {r['namespaces']}"
        for r in rounds))
    assert [r["round"] for r in rounds] == list(range(1, ROUNDS + 1))
    for r in rounds:
        assert (r["builtins"], r["test"], r["same"], r["namespaces"]) == (True, {}, True, 1), r
        assert r["refused"] == ["ImportError", INTERP_CHANGE], r
        assert r["failed"] == (ENTRY if r["round"] == 2 else None), r


@pytest.mark.long
@pytest.mark.skipif(not PLAIN_SETUP, reason="valgrind runs over the plain build")
def test_rounds_under_valgrind(build, embed_rounds, tmp_path):
    valgrind = require("valgrind", "valgrind")
    # The free-threaded build takes no PYTHONMALLOC=malloc ("unknown allocator": its collector walks
    # mimalloc's heaps, so every object must come from them). There memcheck sees the raw domain and C code
    # one block at a time but mimalloc's segments whole, and the debug hooks on mimalloc catch writes past a
    # block's end and bad frees; the losses and the invalid accesses inside a segment it cannot see.
    allocator = "mimalloc_debug" if FREE_THREADED else "malloc"
    done = run_bounded(
        [valgrind, "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite,indirect", "--num-callers=40",
         embed_rounds, "3", textwrap.dedent(ROUND)],
        cwd=tmp_path, env=embed_env(build, {"PYTHONMALLOC": allocator}), timeout=1200)
    assert len(rounds_output(done)) == 3
    # Nothing of the project's is lost or misused: a finalized runtime's
    # state is forgotten, never released nor used again (its objects died
    # with it), and every runtime's forgotten state stays reachable, so
    # whatever else the process allocated never decides what valgrind sees.
    assert valgrind_blocks(done.stderr) == []


# More runtimes than the 32 records kept for finalized ones (a write past them
# shows on the sanitizer and debug lanes), each failing a late
# step through the test-only module's own copy of the state first: from its
# first create on, every new runtime has an empty code-object cache, and it
# gets a whole module.
MANY_ROUNDS = 40
FRESH_STATE = LOAD + """
import _quarn_testing as T
module = T.module_create(spec_for())
cache = T.code_cache_state_counts()
vars(module)[Collide('__test__')] = 1
try:
    T.module_exec(module)
    failed = None
except Planted as e:
    failed = ours(e)
import quarn.vostrimel as m
print(json.dumps({'round': ROUND, 'cache': cache, 'failed': failed, 'test': m.__test__}), flush=True)
"""


def test_every_runtime_starts_from_nothing(build, embed_rounds):
    done = run_bounded([embed_rounds, MANY_ROUNDS, textwrap.dedent(FRESH_STATE)], env=embed_env(build), timeout=300)
    rounds = rounds_output(done)
    assert [r["round"] for r in rounds] == list(range(1, MANY_ROUNDS + 1))
    assert all(r["cache"] == [0, 0] and r["failed"] == ENTRY and r["test"] == {}
               for r in rounds), rounds


# A runtime finalized while a daemon thread's exec of the module never ends
# (stuck in a module subclass's __setattr__): the next runtime knows nothing
# of that thread, and its imports, from any thread, get a whole module.
STUCK_EXEC = LOAD + """
import threading
if ROUND == 1:
    entered = threading.Event()
    class Stuck(type(sys)):
        def __setattr__(self, key, value):
            entered.set()
            threading.Event().wait()
    threading.Thread(target=load, kwargs={'plant': lambda m: setattr(m, '__class__', Stuck)}, daemon=True).start()
    print(json.dumps({'round': ROUND, 'stuck': entered.wait(60)}), flush=True)
else:
    got = []
    def imported():
        try:
            import quarn.vostrimel as m
            got.append(['module', m.__test__])
        except Exception as e:
            got.append([type(e).__name__, str(e)])
    # Another thread's state, then the main one's: one of them may reuse the stuck thread's address.
    worker = threading.Thread(target=imported)
    worker.start()
    worker.join()
    sys.modules.pop(NAME, None)
    imported()
    print(json.dumps({'round': ROUND, 'imports': got}), flush=True)
"""


def test_a_runtime_finalized_during_another_threads_exec_leaves_nothing_busy(build, embed_rounds):
    done = run_bounded([embed_rounds, "3", textwrap.dedent(STUCK_EXEC)], env=embed_env(build), timeout=300)
    rounds = rounds_output(done)
    assert rounds[0] == {"round": 1, "stuck": True}, rounds
    assert [r["imports"] for r in rounds[1:]] == [[["module", {}], ["module", {}]]] * 2, rounds
