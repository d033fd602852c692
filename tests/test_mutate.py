"""The mutation check's own rules, on small C++ snippets: the mutants each operator makes and must not make, the
keys that tell a site from its twins, and the equivalents list's stale entries. Nothing is built or run."""
import textwrap

import pytest

from suite import LANE
from tools import mutate

pytestmark = pytest.mark.skipif(LANE.name != "plain", reason="the mutation check's rules are checked on the plain lane")


def made(snippet, rule=None, name="x.cpp"):
    """{(original, mutated)} of the snippet's mutants by rule (all rules: None), as their keys spell them."""
    return {(mutate.flat(m.old), mutate.flat(m.new) or "(deleted)")
            for m in mutate.file_mutants(name, textwrap.dedent(snippet)) if rule in (None, m.rule)}


def function(body, signature="int\nf(PyObject *a, PyObject *b, int n)"):
    return f"{signature}\n{{\n{textwrap.indent(textwrap.dedent(body), '    ')}}}\n"


# (rule, snippet, mutants it must make, mutants it must not make): (original, mutated) as made() gives them.
CASES = {
    "Check made CheckExact": ("check exact", function("""\
        if (PyDict_Check(a)) {
            return 1;
        }
        return 0;
        """), {("if (PyDict_Check(a)) {", "if (PyDict_CheckExact(a)) {")}, set()),
    "CheckExact made Check": ("check exact", function("""\
        return PyModule_CheckExact(a) ? 1 : 0;
        """), {("return PyModule_CheckExact(a) ? 1 : 0;", "return PyModule_Check(a) ? 1 : 0;")},
        {("return PyModule_CheckExact(a) ? 1 : 0;", "return PyModule_CheckExactExact(a) ? 1 : 0;")}),
    "no Check swap in a string": ("check exact", function("""\
        PyErr_SetString(PyExc_TypeError, "PyDict_Check(a) failed");
        return -1;
        """), set(), {("PyErr_SetString(PyExc_TypeError, \"PyDict_Check(a) failed\");",
                       "PyErr_SetString(PyExc_TypeError, \"PyDict_CheckExact(a) failed\");")}),
    "while made if": ("while to if", function("""\
        while (n > 0) {
            n -= 1;
        }
        return n;
        """), {("while (n > 0) {", "if (n > 0) {")}, set()),
    "a do-while's while stays": ("while to if", function("""\
        do {
            n -= 1;
        } while (n > 0);
        return n;
        """), set(), {("} while (n > 0);", "} if (n > 0);")}),
    "break and continue after a loop's statements": ("loop exit", function("""\
        while (n > 0) {
            g(a);
            n -= 1;
        }
        return n;
        """), {("g(a);", "g(a); break;"), ("g(a);", "g(a); continue;"), ("n -= 1;", "n -= 1; break;")},
        # a continue at the end of the body changes nothing; outside the loop there is nothing to leave
        {("n -= 1;", "n -= 1; continue;"), ("return n;", "return n; break;")}),
    "after a statement in a branch of the loop": ("loop exit", function("""\
        for (int i = 0; i < n; i++) {
            if (g(a) < 0) {
                chain_failure(b);
            }
            Py_DECREF(a);
        }
        return 0;
        """), {("chain_failure(b);", "chain_failure(b); break;"), ("chain_failure(b);", "chain_failure(b); continue;"),
               ("Py_DECREF(a);", "Py_DECREF(a); break;")},
        {("Py_DECREF(a);", "Py_DECREF(a); continue;"), ("int i = 0;", "int i = 0; break;")}),
    "no continue before the end of an if-else chain": ("loop exit", function("""\
        while (n > 0) {
            if (n > 2) {
                n = 2;
            }
            else if (n > 1) {
                n = 1;
            }
            else {
                n = 0;
            }
        }
        return n;
        """), {("n = 2;", "n = 2; break;"), ("n = 1;", "n = 1; break;")},
        {("n = 2;", "n = 2; continue;"), ("n = 1;", "n = 1; continue;"), ("n = 0;", "n = 0; continue;")}),
    "no jump after a jump, nor the jump that comes next": ("loop exit", function("""\
        while (n > 0) {
            if (g(a)) {
                n = 0;
                break;
            }
            if (g(b)) {
                return 1;
            }
            n -= 1;
        }
        return n;
        """), {("n = 0;", "n = 0; continue;")},
        {("n = 0;", "n = 0; break;"), ("break;", "break; break;"), ("break;", "break; continue;"),
         ("return 1;", "return 1; break;")}),
    "a switch in the loop takes no break": ("loop exit", function("""\
        while (n > 0) {
            switch (g(a)) {
            case 1:
                n = 0;
                break;
            default:
                n -= 1;
            }
            g(b);
        }
        return n;
        """), {("n -= 1;", "n -= 1; continue;")}, {("n -= 1;", "n -= 1; break;")}),
    "after a statement that spans lines, the comment kept": ("loop exit", function("""\
        while (n > 0) {
            n = h(a,
                  b); // the next
            g(a);
        }
        return n;
        """), {("b); // the next", "b); break; // the next"), ("b); // the next", "b); continue; // the next")},
        set()),
    "== and != on pointers made orderings": ("pointer ordering", function("""\
        PyObject *failure = g(a);
        if (failure == b) {
            return 0;
        }
        return a != Py_None && h(a) == b;
        """), {("if (failure == b) {", f"if (failure {op} b) {{") for op in ("<", "<=", ">", ">=")} |
              {("return a != Py_None && h(a) == b;", f"return a {op} Py_None && h(a) == b;")
               for op in ("<", "<=", ">", ">=")} |
              {("return a != Py_None && h(a) == b;", f"return a != Py_None && h(a) {op} b;")
               for op in ("<", "<=", ">", ">=")}, set()),
    "no orderings on null, literals or integers": ("pointer ordering", function("""\
        int count = g(a);
        if (a == nullptr || n == 0 || count == n || n != -1 || a->ob_refcnt == n) {
            return 0;
        }
        return n == count;
        """), set(), {("return n == count;", "return n < count;")}),
    "a pointer elsewhere is not one here": ("pointer ordering", function("""\
        return n == key;
        """, signature="int\nf(int n, int key)") + function("""\
        return a == key ? 1 : 0;
        """, signature="int\ng(PyObject *a, PyObject *key)"),
        {("return a == key ? 1 : 0;", "return a < key ? 1 : 0;")}, {("return n == key;", "return n < key;")}),
    "a decref dropped": ("decref dropped", function("""\
        Py_DECREF(a);
        Py_XDECREF(g(a, &b));
        return n;
        """), {("Py_DECREF(a);", "(deleted)"), ("Py_XDECREF(g(a, &b));", "g(a, &b);")}, set()),
    "no decref dropped from a string or a line of more": ("decref dropped", function("""\
        PyErr_SetString(PyExc_TypeError, "Py_DECREF(a)");
        n = 1; Py_DECREF(a);
        return n;
        """), set(), {("n = 1; Py_DECREF(a);", "(deleted)"), ("n = 1; Py_DECREF(a);", "n = 1; a;")}),
    "a dropped decref is not also a deleted statement": ("statement deleted", function("""\
        Py_DECREF(a);
        g(b);
        return 0;
        """), {("g(b);", "(deleted)")}, {("Py_DECREF(a);", "(deleted)")}),
    "a call over several lines deleted": ("statement deleted", function("""\
        PyErr_SetString(PyExc_ValueError,
                        n > 0 ? "first " "part"
                              : "second part");
        result =
            g(a);
        return -1;
        """), {("PyErr_SetString(PyExc_ValueError, n > 0 ? \"first \" \"part\" : \"second part\");", "(deleted)"),
               ("result = g(a);", "(deleted)")},
        # its lines one at a time are not statements
        {("PyErr_SetString(PyExc_ValueError,", "(deleted)"), (": \"second part\");", "(deleted)")}),
    "no condition, return or shared line deleted over lines": ("statement deleted", function("""\
        if (g(a,
              b) < 0) {
            return h(a,
                     b);
        }
        n = 1; g(a,
                 b);
        return n;
        """), set(), {("if (g(a, b) < 0) {", "(deleted)"), ("return h(a, b);", "(deleted)"),
                      ("n = 1; g(a, b);", "(deleted)"), ("g(a, b);", "(deleted)")}),
    "a return after a statement, as the function returns": ("early return", function("""\
        g(a);
        n = h(b);
        return n;
        """) + function("""\
        g(a);
        """, signature="static PyObject *\nf(PyObject *a)") + function("""\
        g(a);
        g(a);
        """, signature="static void\nf(PyObject *a)"),
        {("g(a);", "g(a); return 0;"), ("g(a);", "g(a); return nullptr;"), ("g(a);", "g(a); return;")},
        # none where the function returns next already, none after a jump
        {("n = h(b);", "n = h(b); return 0;"), ("return n;", "return n; return 0;")}),
    "an if's condition made true": ("always true", function("""\
        if (n > 0 && g(a)) {
            return 1;
        }
        while (n > 0) {
            n -= 1;
        }
        return 0;
        """), {("if (n > 0 && g(a)) {", "if (true) {")}, {("while (n > 0) {", "while (true) {")}),
    "a clause of a top-level || dropped": ("clause dropped", function("""\
        if (a != nullptr || (n > 0 && b == nullptr) || n == 7) {
            return 1;
        }
        return 0;
        """), {("if (a != nullptr || (n > 0 && b == nullptr) || n == 7) {", "if ((n > 0 && b == nullptr) || n == 7) {"),
               ("if (a != nullptr || (n > 0 && b == nullptr) || n == 7) {", "if (a != nullptr || n == 7) {"),
               ("if (a != nullptr || (n > 0 && b == nullptr) || n == 7) {", "if (a != nullptr || (n > 0 && b == nullptr)) {")},
        # the && inside a clause is not split while the condition has a top-level ||
        {("if (a != nullptr || (n > 0 && b == nullptr) || n == 7) {", "if (a != nullptr || (n > 0) || n == 7) {")}),
    "a clause of a top-level && dropped": ("clause dropped", function("""\
        if (n > 0 && g(a, b)) {
            return 1;
        }
        return 0;
        """), {("if (n > 0 && g(a, b)) {", "if (g(a, b)) {"), ("if (n > 0 && g(a, b)) {", "if (n > 0) {")}, set()),
    "neighbouring arguments swapped": ("arguments swapped", function("""\
        n = g(a, h(b, n), n);
        if (k(a, a)) {
            return sizeof(a, b);
        }
        return 0;
        """), {("n = g(a, h(b, n), n);", "n = g(h(b, n), a, n);"), ("n = g(a, h(b, n), n);", "n = g(a, n, h(b, n));"),
               ("n = g(a, h(b, n), n);", "n = g(a, h(n, b), n);")},
        # equal arguments, keywords and the function's own parameter list stay
        {("if (k(a, a)) {", "if (k(a, a)) {"), ("return sizeof(a, b);", "return sizeof(b, a);"),
         ("f(PyObject *a, PyObject *b, int n)", "f(PyObject *b, PyObject *a, int n)")}),
    "a constant one less": ("constant", function("""\
        unsigned long length = 0;
        return length + 16;
        """), {("unsigned long length = 0;", "unsigned long length = -1;"), ("return length + 16;", "return length + 15;"),
               ("return length + 16;", "return length + 17;")}, set()),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_operator_makes_exactly_its_mutants(case):
    rule, snippet, must, must_not = CASES[case]
    mutants = made(snippet, rule)
    assert must <= mutants, f"missing: {must - mutants}"
    assert not must_not & mutants, f"made: {must_not & mutants}"


def test_the_existing_rules_still_apply():
    assert ("if (n >= 1) {", "if (n > 1) {") in made(function("if (n >= 1) {\n    return 0;\n}\nreturn 1;\n"))


def test_mutated_text_keeps_every_line_where_it_was():
    text = textwrap.dedent(function("""\
        PyErr_SetString(PyExc_ValueError,
                        "text");
        while (n > 0) {
            n -= 1;
        }
        return -1;
        """))
    for m in mutate.file_mutants("x.cpp", text):
        mutated = mutate.mutated_text(text, m).splitlines()
        assert len(mutated) == len(text.splitlines())
        assert mutated[m.last:] == text.splitlines()[m.last:]
    deletion, = [m for m in mutate.file_mutants("x.cpp", text) if m.first != m.last]
    assert mutate.mutated_text(text, deletion).splitlines()[deletion.first - 1:deletion.last] == ["", ""]


TWINS = function("""\
    PyObject *text = decode(n);
    if (text == nullptr) {
        return -1;
    }
    intern(&text);
    if (text == nullptr) {
        return -1;
    }
    Py_ssize_t pos = 0;
    return 0;
    """, signature="int\nbuild(int n)") + "\n" + function("""\
    Py_ssize_t pos = 0;
    return g(a, &pos);
    """)


def keys(text, old, new):
    return [m.key for m in mutate.file_mutants("x.cpp", text)
            if mutate.flat(m.old) == old and (mutate.flat(m.new) or "(deleted)") == new]


def test_twins_get_a_key_each():
    twins = keys(TWINS, "return -1;", "return -2;")
    assert twins == ["x.cpp | build #1 of 2 | if (text == nullptr) { | return -1; | return -2;",
                     "x.cpp | build #2 of 2 | if (text == nullptr) { | return -1; | return -2;"]
    # The same line in two functions: the function tells them apart.
    assert keys(TWINS, "Py_ssize_t pos = 0;", "Py_ssize_t pos = 1;") == [
        "x.cpp | build | } | Py_ssize_t pos = 0; | Py_ssize_t pos = 1;",
        "x.cpp | f | { | Py_ssize_t pos = 0; | Py_ssize_t pos = 1;"]
    every = [m.key for m in mutate.file_mutants("x.cpp", TWINS)]
    assert len(every) == len(set(every))


def test_keys_survive_edits_elsewhere_in_the_file():
    edited = "// A comment moves every line.\n\nstatic int counter = 0;\n\n" + TWINS.replace(
        "    return g(a, &pos);", "    counter += 1;\n    return g(a, &pos) + counter;") + function(
        "return -1;\n", signature="int\nlater(void)")
    for old, new in (("return -1;", "return -2;"), ("Py_ssize_t pos = 0;", "Py_ssize_t pos = 1;")):
        assert set(keys(TWINS, old, new)) <= set(keys(edited, old, new))


def test_a_new_twin_makes_its_entries_stale_rather_than_moved():
    third = TWINS.replace("    Py_ssize_t pos = 0;\n    return 0;",
                          "    if (text == nullptr) {\n        return -1;\n    }\n"
                          "    Py_ssize_t pos = 0;\n    return 0;")
    assert not set(keys(TWINS, "return -1;", "return -2;")) & set(keys(third, "return -1;", "return -2;"))


def listing(*entries):
    return "# comment\n\n" + "".join(f"{entry}\n" for entry in entries)


def test_an_entry_excuses_its_site_and_not_its_twin():
    mutants = mutate.file_mutants("x.cpp", TWINS)
    second = "x.cpp | build #2 of 2 | if (text == nullptr) { | return -1; | return -0;"
    entries, problems = mutate.check_equivalents(listing(f"{second} | unreachable"), mutants, ["x.cpp"], ["x.cpp"])
    assert problems == []
    excused = [m for m in mutants if m.key in entries]
    assert [(m.first, m.new.strip()) for m in excused] == [(10, "return -0;")]
    assert entries[second] == "unreachable"


def test_stale_and_repeated_entries_are_reported():
    mutants = mutate.file_mutants("x.cpp", TWINS)
    good = "x.cpp | build #1 of 2 | if (text == nullptr) { | return -1; | return -2; | callers test for < 0"
    stale = [
        # the old form, which matched both twins
        "x.cpp | if (text == nullptr) { | return -1; | return -0; | unreachable",
        # a site whose code changed
        "x.cpp | build | } | Py_ssize_t pos = 0; | Py_ssize_t pos = 2; | never read",
        # a file that is gone
        "gone.cpp | f | { | return 0; | return 1; | whatever",
    ]
    other = "y.cpp | g | { | return 0; | return 1; | not made in this run (--only x.cpp)"
    entries, problems = mutate.check_equivalents(listing(good, *stale, other, good), mutants, ["x.cpp"],
                                                 ["x.cpp", "y.cpp"])
    assert list(entries) == [good.rsplit(" | ", 1)[0]]
    assert len(problems) == 4
    for line, problem in zip(stale, problems):
        assert problem.startswith("stale") and problem.endswith(line)
    assert "gone.cpp is not a product file" in problems[2]
    assert problems[3].startswith("listed twice")


def test_a_reason_may_hold_the_separator():
    mutants = mutate.file_mutants("x.cpp", TWINS)
    key = "x.cpp | f | { | Py_ssize_t pos = 0; | Py_ssize_t pos = 1;"
    entries, problems = mutate.check_equivalents(listing(f"{key} | pos | is never read"), mutants, ["x.cpp"],
                                                 ["x.cpp"])
    assert problems == [] and entries == {key: "pos | is never read"}


def test_only_product_files_are_taken():
    assert mutate.product_files(["module/module_exec.cpp"]) == ["module/module_exec.cpp"]
    with pytest.raises(SystemExit, match="not a product source"):
        mutate.product_files(["module/module_exec.c"])
