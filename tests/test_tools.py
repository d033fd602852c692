"""The layout of tools/: packages by job, whose imports form no cycle, and a release that reaches no lane, no
test and no nox."""
import ast
from pathlib import Path

import pytest

from suite import LANE
from tools import ROOT

pytestmark = pytest.mark.skipif(LANE.name != "plain", reason="the tree's layout is checked on the plain lane")


def module_name(path, root):
    parts = path.relative_to(root).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imports(tree_root, top="tools"):
    """{module: the modules it imports, at any depth of its code} for every module below tree_root/top: a
    `from package import name` names the submodule when there is one, else the package."""
    found = {}
    paths = sorted((tree_root / top).rglob("*.py"))
    modules = {module_name(p, tree_root) for p in paths}
    for path in paths:
        name = module_name(path, tree_root)
        package = name if path.name == "__init__.py" else name.rpartition(".")[0]
        named = set()
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.Import):
                named |= {alias.name for alias in node.names}
            elif isinstance(node, ast.ImportFrom):
                base = node.module or ""
                if node.level:
                    base = ".".join(package.split(".")[:len(package.split(".")) - node.level + 1] + [base]).strip(".")
                for alias in node.names:
                    named.add(f"{base}.{alias.name}" if f"{base}.{alias.name}" in modules else base)
            elif isinstance(node, ast.Call) and getattr(node.func, "attr", "") == "import_module":
                # importlib.import_module(f"tools.release.{...}"): each module of that package may be meant.
                text = ast.unparse(node.args[0]) if node.args else ""
                prefix = next((m for m in sorted(modules, key=len, reverse=True) if f"'{m}." in text
                               or f'"{m}.' in text), None)
                named |= {m for m in modules if prefix and m.startswith(prefix + ".") and not m.endswith(".__main__")}
        found[name] = named - {name}
    return found


def cycles(graph):
    """The import cycles of graph ({module: imported}), each as the list of its modules; only edges between the
    graph's own modules count."""
    found, state, stack = [], {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for other in sorted(graph.get(node, ())):
            if other not in graph:
                continue
            if state.get(other) == "open":
                found.append(stack[stack.index(other):] + [other])
            elif other not in state:
                visit(other)
        stack.pop()
        state[node] = "done"
    for node in sorted(graph):
        if node not in state:
            visit(node)
    return found


def reached(graph, start):
    """Every module that importing the modules of start runs: what they import, and the packages above each."""
    seen, pending = set(), list(start)
    while pending:
        module = pending.pop()
        if module in seen:
            continue
        seen.add(module)
        parts = module.split(".")
        pending += [".".join(parts[:n]) for n in range(1, len(parts))]
        pending += graph.get(module, ())
    return seen


def release_reach(graph, top="tools"):
    return reached(graph, [m for m in graph if m == f"{top}.release" or m.startswith(f"{top}.release.")])


def test_tools_is_packages_by_job():
    graph = imports(ROOT)
    assert {m.split(".")[1] for m in graph if m.count(".") >= 1} >= {"interpreters", "release", "lanes", "mutate"}
    # Only the shared module and the packages lie directly in tools/.
    assert sorted(p.name for p in (ROOT / "tools").glob("*.py")) == ["__init__.py"]


def test_the_tools_imports_form_no_cycle():
    assert cycles(imports(ROOT)) == []


def test_nothing_the_release_runs_reaches_the_lanes_the_tests_or_nox():
    reach = release_reach(imports(ROOT))
    assert "tools.release.linux" in reach and "tools.interpreters" in reach, reach
    assert sorted(m for m in reach if m.startswith(("tools.lanes", "tools.mutate", "tests", "nox", "pytest",
                                                    "suite", "helpers"))) == []


def write(root, files):
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return root


# Small trees that hold the fault each check is for, in a package of their own (kit/ for tools/).
PLANTED = [
    pytest.param({"kit/__init__.py": "", "kit/a/__init__.py": "from kit.b import x\n",
                  "kit/b/__init__.py": "def f():\n    from kit import a\n"}, "cycle",
                 id="a cycle through a function's import"),
    pytest.param({"kit/__init__.py": "", "kit/a/__init__.py": "from kit.a import m\n",
                  "kit/a/m.py": "from kit.a.n import y\n", "kit/a/n.py": "from kit.a import m\n"}, "cycle",
                 id="a cycle inside a package"),
    pytest.param({"kit/__init__.py": "", "kit/release/__init__.py": "import importlib\n"
                  "def b(f):\n    return importlib.import_module(f'kit.release.{f}')\n",
                  "kit/release/linux.py": "from kit.release import withheld\n"}, "cycle",
                 id="a builder the release imports by name that imports the release"),
    pytest.param({"kit/__init__.py": "", "kit/release/__init__.py": "from kit.release import backend\n",
                  "kit/release/backend.py": "from kit.lanes import records\n",
                  "kit/lanes/__init__.py": "", "kit/lanes/records.py": ""}, "reach",
                 id="a release module that imports the lanes"),
    pytest.param({"kit/__init__.py": "", "kit/release/__init__.py": "from kit.release import backend\n",
                  "kit/release/backend.py": "from kit.interpreters.cache import root\n",
                  "kit/interpreters/__init__.py": "import nox\n", "kit/interpreters/cache.py": ""}, "reach",
                 id="the package above a module the release imports imports nox"),
]


@pytest.mark.parametrize("files, fault", PLANTED)
def test_the_checks_catch_a_planted_fault(tmp_path, files, fault):
    graph = imports(write(tmp_path, files), top="kit")
    if fault == "cycle":
        assert cycles(graph) != []
    else:
        assert cycles(graph) == []
        assert [m for m in release_reach(graph, top="kit") if m.startswith(("kit.lanes", "nox"))], graph
