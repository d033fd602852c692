"""The exception-chain functions the failure clean-up uses, on chains of every shape, loops included."""
import pytest

from helpers import LOAD

# Chains are written as names: "a>b>c" makes a.__context__ = b and
# b.__context__ = c; a name met again closes a loop. Each exception's name is
# its message, and the result is read back as the names along the chain. The
# exceptions' addresses are in their names' order, so that code comparing
# two of them by address does the same in every run.
PRELUDE = LOAD + """
import _quarn_testing as T
def make(*chains):
    names = sorted({name for chain in chains for name in chain.split('>')})
    made = dict(zip(names, sorted([ValueError() for _ in names], key=id)))
    for name, e in made.items():
        e.args = (name,)
    for chain in chains:
        names = chain.split('>')
        for a, b in zip(names, names[1:]):
            made[a].__context__ = made[b]
    return made
def walk(e):
    out, seen = [], set()
    while e is not None and id(e) not in seen:
        seen.add(id(e))
        out.append(str(e))
        e = e.__context__
    return out + (['...' + str(e)] if e is not None else [])
"""


# A call on a few exceptions takes microseconds: a walk that never ends fails its test within a minute.
WALK_TIMEOUT = 60


def run_chain(run_py, code):
    """What code, run after the prelude, printed."""
    return run_py(PRELUDE + code, timeout=WALK_TIMEOUT).ok()


def chain_after(run_py, chains, call, starts):
    """The names along the chain from each of starts once call has run on the chains made, by start."""
    return run_chain(run_py, f"made = make(*{chains!r})\n{call}\n"
                             f"print(json.dumps({{s: walk(made[s]) for s in {starts!r}}}))\n")


@pytest.mark.parametrize("chains, head, last, after", [
    (["a"], "a", "a", ["a"]),
    (["a>b>c"], "a", "c", ["a", "b", "c"]),
    # A loop back to the head is cut at its closing link: every exception stays.
    (["a>b>a"], "a", "b", ["a", "b"]),
    (["a>a"], "a", "a", ["a"]),
    # A loop that does not start at the head: the link back to its first exception is cut.
    (["a>b>c>d>b"], "a", "d", ["a", "b", "c", "d"]),
    (["a>b>c>c"], "a", "c", ["a", "b", "c"]),
    # Addresses that fall along the chain, and a loop whose first exception is neither its lowest nor its highest.
    (["b>a>b"], "b", "a", ["b", "a"]),
    (["d>c>b>a>c"], "d", "a", ["d", "c", "b", "a"]),
    (["a>c>d>b>c"], "a", "b", ["a", "c", "d", "b"]),
])
def test_last_of_a_chain_cuts_a_loop(run_py, chains, head, last, after):
    got = run_chain(run_py, f"""
made = make(*{chains!r})
found = T.chain_last(made[{head!r}])
print(json.dumps([str(found), walk(made[{head!r}]), found.__context__ is None]))
""")
    assert got == [last, after, True]


@pytest.mark.parametrize("chains, head, exc, holds", [
    (["a>b>c"], "a", "c", True),
    (["a>b>c", "x"], "a", "x", False),
    (["a>b>c>b", "x"], "a", "x", False),
    (["a>b>c>d>e>f>g>c"], "a", "g", True),
    # The loop closes on the exception after the head: that one is visited all the same.
    (["a>b>b"], "a", "b", True),
])
def test_chain_holds(run_py, chains, head, exc, holds):
    got = run_chain(run_py, f"""
made = make(*{chains!r})
before = walk(made[{head!r}])
print(json.dumps([T.chain_holds(made[{head!r}], made[{exc!r}]), walk(made[{head!r}]) == before]))
""")
    assert got == [holds, True]


@pytest.mark.parametrize("chains, head, exc, after", [
    (["a>b", "x>y"], "a", "x", ["a", "b", "x", "y"]),
    # What the appended exception shares with the chain is on it already: cut there, never a loop.
    (["a>b>h", "x>h"], "a", "x", ["a", "b", "h", "x"]),
    (["a>b>h", "x>y>b"], "a", "x", ["a", "b", "h", "x", "y"]),
    (["a>b", "x>a"], "a", "x", ["a", "b", "x"]),
    # The first shared exception lies several steps down either chain, or both.
    (["a>h", "x>y>z>h"], "a", "x", ["a", "h", "x", "y", "z"]),
    (["a>b>c>h", "x>h"], "a", "x", ["a", "b", "c", "h", "x"]),
    (["a>b>c>h", "x>y>c"], "a", "x", ["a", "b", "c", "h", "x", "y"]),
    # The appended chain lies below the head's in memory: the walkers are told apart by identity only.
    (["x>h", "a>h"], "x", "a", ["x", "h", "a"]),
    # The head is its chain's last exception, which the appended chain reaches.
    (["a", "x>a"], "a", "x", ["a", "x"]),
    (["h", "x>y>h"], "h", "x", ["h", "x", "y"]),
    # Already on the chain: nothing to add.
    (["a>b>c"], "a", "b", ["a", "b", "c"]),
    (["a>b>c"], "a", "a", ["a", "b", "c"]),
    # A loop on the chain is cut at its closing link first.
    (["a>b>a", "x"], "a", "x", ["a", "b", "x"]),
    (["a>b", "x>y>x"], "a", "x", ["a", "b", "x", "y", "...x"]),
])
def test_append_keeps_both_chains_whole(run_py, chains, head, exc, after):
    assert chain_after(run_py, chains, f"T.chain_append(made[{head!r}], made[{exc!r}])", [head]) == {head: after}


# after: the chains read back from the exceptions named.
@pytest.mark.parametrize("chains, exc, context, after", [
    (["x", "c>d"], "x", "c", {"x": ["x", "c", "d"]}),
    # The exception lies before the context's chain in memory: it is told from those by identity only.
    (["a", "c>d"], "a", "c", {"a": ["a", "c", "d"]}),
    # The exception replaces its own context, as Python's chaining does.
    (["x>old", "c"], "x", "c", {"x": ["x", "c"]}),
    # A link back to the exception on the context's chain is cut.
    (["x", "c>x"], "x", "c", {"x": ["x", "c"]}),
    (["x", "c>d>x>e"], "x", "c", {"x": ["x", "c", "d"]}),
    # Only that link: the chain the exception leaves, a loop back to it included, stays as it was.
    (["x>y>x", "c>x"], "x", "c", {"x": ["x", "c"], "y": ["y", "x", "c"]}),
])
def test_set_context_as_python_chains(run_py, chains, exc, context, after):
    call = f"T.chain_set_context(made[{exc!r}], made[{context!r}])"
    assert chain_after(run_py, chains, call, sorted(after)) == after


@pytest.mark.parametrize("chains, head, exc, held", [
    # Already on the chain: the reference the call was given is released.
    (["a>b>c"], "a", "b", 0),
    (["a>b>c"], "a", "a", 0),
    # Appended: the chain's new link holds it.
    (["a>b", "x"], "a", "x", 1),
])
def test_append_takes_the_reference_it_is_given(run_py, chains, head, exc, held):
    got = run_chain(run_py, f"""
made = make(*{chains!r})
before = sys.getrefcount(made[{exc!r}])
T.chain_append(made[{head!r}], made[{exc!r}])
print(json.dumps(sys.getrefcount(made[{exc!r}]) - before))
""")
    assert got == held


# A walk visits each exception of a chain once and finds a loop within a few rounds of it: its steps grow with
# the length of the loop, never with its square, whatever a hostile chain holds.
@pytest.mark.parametrize("tail, loop", [(0, 10), (0, 1000), (5, 40000), (3000, 7)])
def test_walks_take_steps_in_proportion_to_the_chain(run_py, tail, loop):
    got = run_chain(run_py, f"""
made = [ValueError(i) for i in range({tail} + {loop})]
for a, b in zip(made, made[1:]):
    a.__context__ = b
made[-1].__context__ = made[{tail}]
T.chain_walk_steps()
held = T.chain_holds(made[0], ValueError())
print(json.dumps([held, T.chain_walk_steps()]))
""")
    assert got[0] is False
    assert got[1] <= 4 * (tail + loop), f"{got[1]} steps for a tail of {tail} and a loop of {loop}"
