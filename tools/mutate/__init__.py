"""Mutation check of the product's C++: every mutant that builds must be killed by the suite, or be listed as equivalent.

    python3.13 -m tools.mutate [--jobs N] [--only module/module_exec.cpp] [--rules "early return"] [--list]

Makes mutants of the product's sources and headers (module/, traceback/) by
the fixed rules below, one change at one site each; builds each as the plain
lane does (-Werror); drops those whose object code equals the original's or
an earlier mutant's; runs the suite's behaviour tests (tests/, stopping at the
first failure; the style and packaging checks under tests/packaging are never
run, so a mutant is killed by what it does, not by how it is written) on the
rest, N at a time, each in a copy of the project; then the debug lane on
those that survive, then the ASan lane. The mutants whose object code is the
original's on the default build (code only a free-threaded build compiles)
are built again against the free-threaded interpreter and run on its lane.
The stages are the lanes whose records (tools/lanes/__init__.py) give them one, each
run as its record says. Prints the survivors that
tools/mutate/equivalent.txt does not list, and exits 1 when there are any.
Needs the interpreters of the stages run (tools.interpreters).
"""
import argparse
import bisect
import collections
import concurrent.futures
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import time
import typing
from pathlib import Path

from tools import PRODUCT_HEADERS, PRODUCT_SOURCES, ROOT, Unavailable, interpreters, lanes, outside_env
from tools.lanes.build import build_tool, clean_copy

EQUIVALENT = Path(__file__).with_name("equivalent.txt")

# (name, pattern, replacement): each match on a line makes one mutant.
RULES = [
    ("relation", r"(?<= )<(?= )", "<="), ("relation", r"(?<= )<=(?= )", "<"),
    ("relation", r"(?<= )>(?= )", ">="), ("relation", r"(?<= )>=(?= )", ">"),
    ("relation", r"(?<= )==(?= )", "!="), ("relation", r"(?<= )!=(?= )", "=="),
    ("logic", r"(?<= )&&(?= )", "||"), ("logic", r"(?<= )\|\|(?= )", "&&"),
    ("negation", r"!(?=[\w(])", ""),
    ("arithmetic", r"(?<= )\+(?= )", "-"), ("arithmetic", r"(?<= )-(?= )", "+"),
    ("arithmetic", r"(?<= )/(?= )", "*"), ("arithmetic", r"\+= 1\b", "-= 1"),
    ("constant", r"(?<![\w.])0(?![\w.x])", "1"), ("constant", r"(?<![\w.])1(?![\w.])", "0"),
    ("constant", r"(?<![\w.])1(?![\w.])", "2"), ("constant", r"(?<![\w.-])-1(?![\w.])", "0"),
    ("constant", r"(?<![\w.])(?:2|8|16|24|31|64|200)(?![\w.])", lambda m: str(int(m.group(0)) + 1)),
    # Off by one the other way: a count or length that starts below zero, a bound one short.
    ("constant", r"(?<![\w.-])0(?![\w.x])", "-1"),
    ("constant", r"(?<![\w.])(?:2|8|16|24|31|64|200)(?![\w.])", lambda m: str(int(m.group(0)) - 1)),
    ("boolean", r"\btrue\b", "false"), ("boolean", r"\bfalse\b", "true"),
    ("reference", r"\bPy_X?NewRef\(([^()]*(?:\([^()]*\))?[^()]*)\)", r"\1"),
    ("reference", r"\bPy_XSETREF\(([^,]+), (.*)\);", r"\1 = \2;"),
    ("early exit", r"\bgoto error;", "return -1;"), ("early exit", r"\bgoto error;", "return nullptr;"),
    ("early exit", r"\bgoto done;", "return;"),
    ("return", r"\breturn -1;", "return 0;"), ("return", r"\breturn 0;", "return -1;"),
    ("return", r"\breturn found;", "return 0;"),
    # A type test of the exact type for one that takes subclasses, and the other way round.
    ("check exact", r"\b(Py\w+)_Check\(", r"\1_CheckExact("), ("check exact", r"\b(Py\w+)_CheckExact\(", r"\1_Check("),
    # A loop that runs its body once at most.
    ("while to if", r"^(\s*)while \(", r"\1if ("),
]
# Made by the functions below, which need more than the line: where the line is, what its names are.
#   "pointer ordering"   == or != between pointers made <, <=, > or >= (pointer_comparisons)
#   "loop exit"          break; or continue; after a statement in a loop body (loop_exits)
#   "decref dropped"     a Py_DECREF(x) or Py_XDECREF(x) call dropped, what it releases still evaluated
#   "statement deleted"  a call or an assignment deleted, one line or all the lines up to its ;
#   "early return"       return 0;, return nullptr; or return; (as the function returns) after a statement
#   "always true"        an if's condition made true (conditions)
#   "clause dropped"     one clause of a condition's top-level || (or, with none, &&) dropped (conditions)
#   "arguments swapped"  two neighbouring arguments of a call swapped (calls)
# Whole statements removed: a line (or the lines of one statement, joined) that is a call or an assignment.
DELETABLE = re.compile(r"^\s*[\w.\->\[\]*()&:, ]+(?:\(.*\)|=.*);\s*$")
JUMP = re.compile(r"\s*(return|goto|break|continue)\b")


class Mutant(typing.NamedTuple):
    """Lines first to last of file (counted from 1) replaced by new; new is "" for lines deleted.
    key names the mutant's site in tools/mutate/equivalent.txt (site_keys)."""
    file: str
    first: int
    last: int
    rule: str
    old: str
    new: str
    key: str = ""


def product_files(only):
    known = PRODUCT_SOURCES + PRODUCT_HEADERS
    unknown = sorted(set(only or ()) - set(known))
    if unknown:
        raise SystemExit(f"not a product source or header: {', '.join(unknown)} (they are: {', '.join(known)})")
    return [f for f in known if not only or f in only]


def code_lines(text):
    """(number, line) of lines that hold code: no comments, preprocessor lines or compile-time checks."""
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.strip()
        if stripped and not stripped.startswith(("//", "#", "static_assert", "*", "/*")):
            yield number, line.split("//")[0].rstrip() if '"' not in line else line


def blanked(text, literals=True):
    """text with its comments and preprocessor lines, and with literals the insides of its string and
    character literals, made spaces (newlines kept): what is left of braces, parentheses, semicolons and
    names is the code's own, at the same offsets."""
    out = list(text)

    def blank(start, end):
        for j in range(start, end):
            if out[j] != "\n":
                out[j] = " "

    i, n, line_start = 0, len(text), True
    while i < n:
        c = text[i]
        if c == "\n":
            line_start, i = True, i + 1
        elif c in " \t":
            i += 1
        elif line_start and c == "#":
            end = i
            while True:
                end = text.find("\n", end)
                end = n if end < 0 else end
                if end == n or text[end - 1] != "\\":
                    break
                end += 1
            blank(i, end)
            i = end
        elif text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            blank(i, end)
            i, line_start = end, False
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            blank(i, end)
            i, line_start = end, False
        elif c in "\"'":
            end = i + 1
            while end < n and text[end] != c and text[end] != "\n":
                end += 2 if text[end] == "\\" else 1
            if literals:
                blank(i + 1, min(end, n))
            i, line_start = end + 1, False
        else:
            i, line_start = i + 1, False
    return "".join(out)


class Block:
    """A brace pair or a parenthesis: kind is "function", "loop", "switch", "other" (a statement's block or a
    struct's body) or "neutral" (an initialiser's braces), or "paren"; end is the closing offset."""
    def __init__(self, kind, start):
        self.kind, self.start, self.end = kind, start, None


class Unit(typing.NamedTuple):
    """A top-level declaration or definition: its name, its offsets, whether it is a function's definition."""
    name: str
    start: int
    end: int
    function: bool


class Statement(typing.NamedTuple):
    """A statement ending with ; inside a function body, its offsets (end: the ;) and the blocks around it."""
    start: int
    end: int
    blocks: tuple


def unit_name(code, function):
    code = " ".join(code.split())
    if function:
        found = re.search(r"([A-Za-z_]\w*)\s*\(", code)
        return found.group(1) if found else "(unnamed)"
    brace = code.find("{")
    if brace >= 0:
        # typedef struct { ... } name;
        found = re.search(r"([A-Za-z_]\w*)\s*;?\s*$", code[code.rfind("}") + 1:])
        if found:
            return found.group(1)
    head = code if brace < 0 else code[:brace]
    cut = min([head.find(c) for c in "([=" if c in head] or [len(head)])
    found = re.search(r"([A-Za-z_]\w*)\s*$", head[:cut].rstrip(" ;"))
    return found.group(1) if found else "(unnamed)"


def structure(text):
    """The top-level units, the function bodies' statements and the blocks ({offset of a brace: its block})
    of C++ text, as its layout in this project shows them (a function's body opens after its parameters'
    parenthesis; no macros that open or close braces)."""
    code = blanked(text)
    units, statements, stack, blocks = [], [], [], {}
    unit_start = statement_start = None
    function = False
    for i, c in enumerate(code):
        if c.isspace():
            continue
        in_statement = not stack or stack[-1].kind not in ("paren", "neutral")
        if unit_start is None and not stack:
            unit_start, function = i, False
        if statement_start is None and in_statement:
            statement_start = i
        if c in "([":
            stack.append(Block("paren", i))
        elif c in ")]":
            if stack and stack[-1].kind == "paren":
                stack.pop()
        elif c == "{":
            header = code[statement_start:i].strip() if in_statement else "("
            if not stack:
                kind = "function" if re.search(r"\)\s*(?:(?:const|noexcept|override)\s*)*$", header) else \
                    "neutral" if header.endswith("=") else "other"
                function = kind == "function"
            elif re.search(r"(?:[=(,\[]|\breturn)$", header):
                kind = "neutral"
            else:
                kind = "loop" if re.match(r"(?:for|while|do)\b", header) else \
                    "switch" if re.match(r"switch\b", header) else "other"
            stack.append(Block(kind, i))
            blocks[i] = stack[-1]
            if kind != "neutral":
                statement_start = None
        elif c == "}":
            block = stack.pop() if stack else Block("other", i)
            block.end = i
            if block.kind != "neutral":
                statement_start = None
            if not stack and block.kind == "function":
                units.append(Unit(unit_name(code[unit_start:i + 1], True), unit_start, i, True))
                unit_start = None
        elif c == ";" and in_statement:
            if not stack:
                units.append(Unit(unit_name(code[unit_start:i + 1], False), unit_start, i, False))
                unit_start = None
            elif stack[0].kind == "function":
                statements.append(Statement(statement_start, i, tuple(stack)))
            statement_start = None
        elif c == ":" and in_statement and stack and statement_start is not None \
                and code[i - 1] != ":" and code[i + 1:i + 2] != ":" \
                and re.fullmatch(r"case\b.*|default|[A-Za-z_]\w*", code[statement_start:i].strip()):
            statement_start = None      # a label: the statement starts after it
    return units, statements, blocks


def pointer_names(code):
    """Names that code declares as pointers (parameters and variables)."""
    return set(re.findall(r"(?:\b[A-Za-z_]\w*|,)\s*\*+\s*([A-Za-z_]\w*)\s*(?=[,;=)\[:])", code))


# Pointers that are not names of the file's own.
POINTER_CONSTANTS = {"Py_None", "Py_True", "Py_False", "Py_NotImplemented", "Py_Ellipsis", "this"}
LITERAL = r"(?:-?\d[\w.']*|'(?:[^'\\]|\\.)*'|\"(?:[^\"\\]|\\.)*\"|nullptr|NULL|true|false)"
NAME = r"[A-Za-z_]\w*(?:(?:->|\.)[A-Za-z_]\w*|\[[^\[\]]*\])*"


def operand_kind(operand, pointers):
    """"literal" (integers, characters, strings, null), "pointer" (an address taken, a name declared as a
    pointer) or "other" (anything else, a call or a member included: their types are not known here)."""
    if re.fullmatch(LITERAL, operand):
        return "literal"
    if operand.startswith("&") or operand in pointers or operand in POINTER_CONSTANTS:
        return "pointer"
    return "other"


def pointer_comparisons(line, pointers):
    """(start, end) of each == or != on line between pointers: no operand a literal, one of them a
    pointer (operand_kind). Pointers that only a call or a member gives are not recognised."""
    for m in re.finditer(r"(?<= )(?:==|!=)(?= )", line):
        left = re.search(rf"(?:(?<![\w*&])&\s*)?(?<![\w*])(?:{LITERAL}|{NAME})$", line[:m.start()].rstrip())
        right = re.match(rf"(?:&\s*)?(?:{LITERAL}|{NAME})(?!\s*[(\w])", line[m.end():].lstrip())
        kinds = [operand_kind(" ".join(o.group(0).split()), pointers) if o else "other" for o in (left, right)]
        if "literal" not in kinds and "pointer" in kinds:
            yield m.start(), m.end()


def balanced_end(line, start):
    """The offset of the parenthesis that closes the one at start, or -1."""
    depth = 0
    for i in range(start, len(line)):
        depth += {"(": 1, ")": -1}.get(line[i], 0)
        if depth == 0:
            return i
    return -1


def decref_drops(line):
    """(start, end, replacement) of each Py_DECREF or Py_XDECREF call on line: the call is dropped, and what
    its argument calls still made; a call of a plain name that is a whole statement goes with its line."""
    for m in re.finditer(r"\bPy_X?DECREF\(", line):
        close = balanced_end(line, m.end() - 1)
        if close < 0:
            continue
        argument = line[m.end():close]
        if "(" in argument:
            yield m.start(), close + 1, argument
        elif not line[:m.start()].strip() and line[close + 1:].strip() == ";":
            yield 0, len(line), None


def ends_body(offset, loop, code, blocks):
    """Whether control goes from offset to the end of loop's body with nothing run on the way: only the ends
    of blocks follow, and the else branches those blocks leave out."""
    while True:
        offset += len(code[offset:]) - len(code[offset:].lstrip())
        if offset >= loop.end:
            return True
        if code[offset] == "}":
            offset += 1
            continue
        branch = re.match(r"else\b[^;{}]*\{", code[offset:])
        if not branch or blocks[offset + branch.end() - 1].end is None:
            return False
        offset = blocks[offset + branch.end() - 1].end + 1


def loop_exits(statement, code, blocks):
    """The jumps that may follow statement in its loop: "break" when the innermost loop or switch around it
    is a loop, "continue" when there is a loop around it and the rest of the loop's body does not end right
    after it (a continue there would change nothing). Neither where the same jump comes next already."""
    following = re.match(r"\s*(break|continue)\s*;", code[statement.end + 1:])
    if JUMP.match(code[statement.start:statement.end]):
        return []
    loops = [b for b in statement.blocks if b.kind == "loop"]
    breakable = [b for b in statement.blocks if b.kind in ("loop", "switch")]
    exits = []
    if breakable and breakable[-1].kind == "loop":
        exits.append("break")
    if loops and loops[-1].end is not None and not ends_body(statement.end + 1, loops[-1], code, blocks):
        exits.append("continue")
    return [jump for jump in exits if not following or following.group(1) != jump]


# Words followed by a parenthesis that are no calls.
KEYWORDS = {"if", "while", "for", "switch", "return", "sizeof", "alignof", "decltype", "static_assert",
            "reinterpret_cast", "static_cast", "const_cast", "defined"}


def top_level_split(text, separator):
    """The parts of text between the separators that stand outside any parenthesis, bracket or brace."""
    parts, depth, start, i = [], 0, 0, 0
    while i < len(text):
        c = text[i]
        depth += 1 if c in "([{" else -1 if c in ")]}" else 0
        if depth == 0 and text.startswith(separator, i):
            parts.append(text[start:i])
            i = start = i + len(separator)
            continue
        i += 1
    return parts + [text[start:]]


def conditions(line):
    """(start, end) of the condition inside each if's parentheses on line that close on it."""
    for m in re.finditer(r"\bif \(", line):
        close = balanced_end(line, m.end() - 1)
        if close > m.end():
            yield m.end(), close


def condition_mutants(line):
    """(rule, start, end, replacement) of the conditions on line: made true, and each top-level clause of its
    || (or, with none, its &&) dropped."""
    for start, end in conditions(line):
        condition = line[start:end]
        if condition.strip() != "true":
            yield "always true", start, end, "true"
        for operator in (" || ", " && "):
            clauses = top_level_split(condition, operator)
            if len(clauses) > 1:
                for i in range(len(clauses)):
                    yield "clause dropped", start, end, operator.join(clauses[:i] + clauses[i + 1:])
                break


def calls(line):
    """(start, end, arguments) of each call on line whose parentheses close on it: a name, then its
    argument list (start and end bound the text inside the parentheses)."""
    for m in re.finditer(r"\b([A-Za-z_]\w*)\(", line):
        if m.group(1) in KEYWORDS:
            continue
        close = balanced_end(line, m.end() - 1)
        if close > m.end():
            yield m.end(), close, top_level_split(line[m.end():close], ", ")


def swapped_arguments(line):
    """(start, end, replacement) of each call on line with two neighbouring arguments swapped."""
    for start, end, arguments in calls(line):
        for i in range(len(arguments) - 1):
            if arguments[i].strip() != arguments[i + 1].strip():
                swapped = arguments[:i] + [arguments[i + 1], arguments[i]] + arguments[i + 2:]
                yield start, end, ", ".join(swapped)


def return_of(unit, code):
    """The statement that returns at once from the function unit: by the type it returns."""
    head = code[unit.start:code.find("(", unit.start)]
    if "*" in head:
        return "return nullptr;"
    return "return;" if re.search(r"\bvoid\b", head) else "return 0;"


def file_mutants(name, text):
    """The mutants of one source file's text, keys included."""
    lines = text.splitlines()
    starts = [0]        # of each line, in text
    for line in text.split("\n"):
        starts.append(starts[-1] + len(line) + 1)
    code = blanked(text)
    units, statements, blocks = structure(text)
    file_pointers = set()
    for unit in units:
        if not unit.function:
            # A declaration's own names, not its parameters'.
            declaration = code[unit.start:unit.end + 1]
            while re.search(r"\([^()]*\)", declaration):
                declaration = re.sub(r"\([^()]*\)", "", declaration)
            file_pointers |= pointer_names(declaration)

    def line_of(offset):
        return bisect.bisect_right(starts, offset)

    def first_code(number):
        """The offset of the line's first character of code, or None."""
        line = code[starts[number - 1]:starts[number - 1] + len(lines[number - 1])]
        stripped = len(line) - len(line.lstrip())
        return starts[number - 1] + stripped if line.strip() else None

    def unit_at(number):
        offset = first_code(number)
        for unit in units:
            if offset is not None and unit.start <= offset <= unit.end:
                return unit
        return None

    made = []
    for number, line in code_lines(text):
        unit = unit_at(number)
        pointers = file_pointers | (pointer_names(code[unit.start:unit.end + 1]) if unit else set())
        literal = [m.span() for m in re.finditer(r'"(?:[^"\\]|\\.)*"', line)]
        changes = []
        for rule, pattern, replacement in RULES:
            for m in re.finditer(pattern, line):
                new = m.expand(replacement) if not callable(replacement) else replacement(m)
                changes.append((rule, m.start(), m.end(), new))
        for start, end in pointer_comparisons(line, pointers):
            changes += [("pointer ordering", start, end, ordering) for ordering in ("<", "<=", ">", ">=")]
        for start, end, argument in decref_drops(line):
            changes.append(("decref dropped", start, end, argument))
        # Inside a function's body, not its parameter list.
        if unit is not None and unit.function and first_code(number) > code.find("{", unit.start):
            changes += list(condition_mutants(line))
            changes += [("arguments swapped", start, end, swapped) for start, end, swapped in swapped_arguments(line)]
        seen = set()
        for rule, start, end, replacement in changes:
            if any(a <= start < b for a, b in literal):
                continue
            new = "" if replacement is None else line[:start] + replacement + line[end:]
            if new != line and new not in seen:
                seen.add(new)
                made.append(Mutant(name, number, number, rule, lines[number - 1], new))
        if DELETABLE.match(line) and not JUMP.match(line) and "" not in seen:
            made.append(Mutant(name, number, number, "statement deleted", lines[number - 1], ""))

    for statement in statements:
        first, last = line_of(statement.start), line_of(statement.end)
        text_of = "\n".join(lines[first - 1:last])
        unit = unit_at(first)
        following = re.match(r"\s*return\b", code[statement.end + 1:])
        if unit is not None and unit.function and not JUMP.match(code[statement.start:statement.end]) \
                and not following:
            column = statement.end - starts[last - 1] + 1
            made.append(Mutant(name, last, last, "early return", lines[last - 1],
                               f"{lines[last - 1][:column]} {return_of(unit, code)}{lines[last - 1][column:]}"))
        for jump in loop_exits(statement, code, blocks):
            column = statement.end - starts[last - 1] + 1
            made.append(Mutant(name, last, last, "loop exit", lines[last - 1],
                               f"{lines[last - 1][:column]} {jump};{lines[last - 1][column:]}"))
        joined = " ".join(part.strip() for part in blanked(text_of, literals=False).splitlines() if part.strip())
        if first < last and first_code(first) == statement.start and \
                not code[statement.end + 1:starts[last]].strip() and \
                DELETABLE.match(joined) and not JUMP.match(joined) and \
                not re.match(r"(?:if|for|while|switch|do|else|case)\b", joined):
            made.append(Mutant(name, first, last, "statement deleted", text_of, ""))
    made.sort(key=lambda m: (m.first, m.last))
    return site_keys(made, lines, unit_at)


def flat(text):
    """Text of one or more lines as one line: each stripped, joined by a space."""
    return " ".join(part.strip() for part in text.splitlines() if part.strip())


def site_keys(made, lines, unit_at):
    """The mutants with their keys: file | scope | the code line before | the lines mutated | the mutated
    lines ('(deleted)' when deleted). The scope is the function (or the top-level declaration) the site is
    in; two sites alike in all of that are told apart by their order in the scope, "#2 of 3", so that one
    key excuses one site only, and a twin added or taken away turns the entries of its kind stale rather
    than moving them onto another site. Edits elsewhere in the file leave a key as it is."""
    def before(number):
        for line in reversed(lines[:number - 1]):
            if line.strip() and not line.strip().startswith("//"):
                return line.strip()
        return ""

    bases = []
    for m in made:
        unit = unit_at(m.first)
        bases.append((m.file, unit.name if unit else "(file scope)", before(m.first), flat(m.old),
                      flat(m.new) or "(deleted)"))
    total = collections.Counter(bases)
    counted = collections.Counter()
    keyed = []
    for m, base in zip(made, bases):
        counted[base] += 1
        scope = base[1] if total[base] == 1 else f"{base[1]} #{counted[base]} of {total[base]}"
        keyed.append(m._replace(key=" | ".join((base[0], scope, *base[2:]))))
    return keyed


def mutants(files):
    made = []
    for name in files:
        made += file_mutants(name, original(name))
    return made


# The sources as they were when the run began: the project may change while it runs.
ORIGINALS = {}


def original(name):
    return ORIGINALS.setdefault(name, (ROOT / name).read_text())


def mutated_text(text, mutant):
    """text with the mutant's lines replaced; a deletion leaves its lines empty, so no line moves."""
    lines = text.splitlines(keepends=True)
    count = mutant.last - mutant.first + 1
    new = mutant.new.split("\n") if mutant.new else []
    lines[mutant.first - 1:mutant.last] = [line + "\n" for line in new + [""] * (count - len(new))]
    return "".join(lines)


def apply(source_root, mutant):
    (source_root / mutant.file).write_text(mutated_text(original(mutant.file), mutant))


def restore(source_root, mutant):
    (source_root / mutant[0]).write_text(original(mutant[0]))


def object_digest(build_dir):
    """The product's objects without debug information: equal digests, equal machine code.
    (All of them: a header's mutant changes every object that includes it.)"""
    digest = hashlib.sha256()
    for obj in sorted((build_dir / "CMakeFiles" / "vostrimel.dir").rglob("*.o")):
        with tempfile.NamedTemporaryFile(suffix=".o") as stripped:
            subprocess.run(["objcopy", "--strip-debug", "--remove-section=.comment", str(obj), stripped.name],
                           check=True)
            digest.update(Path(stripped.name).read_bytes())
    return digest.hexdigest()


def make_workspace(index, scratch):
    return clean_copy(scratch / f"w{index}" / "quarn")


def compile_mutant(build_dir, copy, mutant):
    apply(copy, mutant)
    try:
        done = subprocess.run([build_tool("cmake"), "--build", str(build_dir)], capture_output=True, text=True)
        return object_digest(build_dir) if done.returncode == 0 else None
    finally:
        restore(copy, mutant)


def run_lane(copy, mutant, python, env):
    """True when the lane fails on the mutant (None: on the unchanged sources)."""
    if mutant is not None:
        apply(copy, mutant)
    try:
        done = subprocess.run([str(python), "-m", "pytest", "-x", "-q", "-p", "no:cacheprovider", "tests"],
                              capture_output=True, text=True, cwd=copy, env=env, timeout=3600)
        return done.returncode != 0
    except subprocess.TimeoutExpired:
        return True     # a mutant that hangs the suite is caught
    finally:
        if mutant is not None:
            restore(copy, mutant)


def describe(mutant):
    lines = f"{mutant.first}" if mutant.first == mutant.last else f"{mutant.first}-{mutant.last}"
    return f"{mutant.file}:{lines} ({mutant.rule}): {flat(mutant.old)}  ->  {flat(mutant.new) or '(deleted)'}"


def key(mutant):
    return mutant.key


def check_equivalents(listing, made, files, known_files):
    """The listed equivalents as {key: reason}, and what is wrong with the listing: its entries for the files
    made that excuse no mutant made (their site or its code changed: the entry is stale), those of files that
    are no longer product files, and entries listed twice. listing is the list's text; its entries are
    file | scope | line before | line | mutated | reason (site_keys), matched whole, so that one excuses only
    the mutant of its site."""
    keys = {m.key for m in made}
    entries, problems = {}, []
    for number, line in enumerate(listing.splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        # The key is the longest start of the line that is a mutant's key; the rest, the reason.
        cuts = [i for i in range(len(line)) if line.startswith(" | ", i)]
        found = [line[:i] for i in reversed(cuts) if line[:i] in keys]
        if found:
            entry, reason = found[0], line[len(found[0]) + 3:]
            if entry in entries:
                problems.append(f"listed twice (line {number}): {entry}")
            entries[entry] = reason
            continue
        file = line.split(" | ")[0]
        if file in files:
            problems.append(f"stale, matches no mutant made (line {number}): {line}")
        elif file not in known_files:
            problems.append(f"stale, {file} is not a product file (line {number}): {line}")
    return entries, problems


def listed_equivalents(made, files):
    """check_equivalents of tools/mutate/equivalent.txt."""
    listing = EQUIVALENT.read_text() if EQUIVALENT.exists() else ""
    return check_equivalents(listing, made, files, PRODUCT_SOURCES + PRODUCT_HEADERS)


def list_mutants(files):
    """Prints the mutants of files with their keys, how many each rule made of each file, and what is wrong
    with the listed equivalents (exit status 1 when anything is)."""
    made = mutants(files)
    for m in made:
        print(f"{describe(m)}\n    {m.key}")
    rules = sorted({m.rule for m in made})
    counts = collections.Counter((m.file, m.rule) for m in made)
    print(f"\n{len(made)} mutants made of {len(files)} files")
    print("| file | " + " | ".join(rules) + " | all |\n|---|" + "---|" * (len(rules) + 1))
    for name in files:
        print(f"| {name} | " + " | ".join(str(counts[name, r]) for r in rules) +
              f" | {sum(counts[name, r] for r in rules)} |")
    _, problems = listed_equivalents(made, files)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


def stages():
    """The lanes the check runs the mutants on, in order: those whose records give them a stage."""
    return sorted((lane for lane in lanes.LANES.values() if lane.mutation_stage is not None),
                  key=lambda lane: lane.mutation_stage)


def own_build(lane):
    """Whether the lane's interpreter compiles code of the product that the default build leaves out (the
    free-threaded build's lock and slot): its stage takes the mutants whose default build is the original's."""
    return bool(lane.interpreter) and interpreters.recipe(lane.interpreter).free_threaded


def suite_env(lane):
    """The environment the suite runs in on the lane: the lane named, as its nox session names it."""
    return outside_env(**{lanes.VARIABLE: lane.name})


def lane_python(lane):
    try:
        return lanes.python(lane)
    except Unavailable as e:
        raise SystemExit(f"the mutation check's {lane.name} stage needs its interpreter: {e}") from None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=max(1, len(os.sched_getaffinity(0)) // 2))
    parser.add_argument("--list", action="store_true",
                        help="print the mutants with their keys and the counts per rule, check the equivalents "
                             "list, and stop: nothing is built")
    parser.add_argument("--only", action="append", help="a product source file, relative to the project")
    parser.add_argument("--rules", help="run the mutants of these rules only, comma-separated (as --list names "
                                        "them); the equivalents list is still checked against every rule's")
    known = [lane.name for lane in stages()]
    parser.add_argument("--stages", default=",".join(known), help=f"the stages to run, of {','.join(known)}")
    args = parser.parse_args()
    unknown = [name for name in args.stages.split(",") if name not in known]
    if unknown:
        parser.error(f"no stage {', '.join(unknown)}: the stages are {', '.join(known)} (the lanes whose records "
                     "in tools/lanes/__init__.py give them one)")
    chosen = [lane for lane in stages() if lane.name in args.stages.split(",")]
    started = time.monotonic()
    files = product_files(args.only)
    if args.list:
        return list_mutants(files)
    every = mutants(files)
    rules = sorted({m.rule for m in every})
    wanted = args.rules.split(",") if args.rules else rules
    if set(wanted) - set(rules):
        parser.error(f"no rule {', '.join(sorted(set(wanted) - set(rules)))}: the rules are {', '.join(rules)}")
    made = [m for m in every if m.rule in wanted]
    print(f"{len(made)} mutants made of {len(files)} files", flush=True)
    pythons = {lane.name: lane_python(lane) for lane in chosen}
    default_build = lanes.LANES["plain"].build

    with tempfile.TemporaryDirectory(prefix="quarn-mutants-") as scratch:
        scratch = Path(scratch)
        copies = [make_workspace(i, scratch) for i in range(args.jobs)]

        def in_workers(work, items):
            free = list(copies)
            results = {}
            with concurrent.futures.ThreadPoolExecutor(len(copies)) as pool:
                pending = {}
                queue = list(items)
                while queue or pending:
                    while queue and free:
                        item = queue.pop(0)
                        copy = free.pop()
                        pending[pool.submit(work, copy, item)] = (item, copy)
                    done, _ = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
                    for future in done:
                        item, copy = pending.pop(future)
                        free.append(copy)
                        results[item] = future.result()
            return results

        def distinct_mutants(candidates, build_dir_of, python):
            """(the candidates whose object code is new, those whose object code is the original's)."""
            for copy in copies:
                default_build.make(copy, build_dir_of(copy), python=python)
            original_digest = object_digest(build_dir_of(copies[0]))
            digests = in_workers(lambda copy, m: compile_mutant(build_dir_of(copy), copy, m), candidates)
            distinct, same, seen = [], [], {original_digest}
            for m in candidates:
                if digests[m] == original_digest:
                    same.append(m)
                elif digests[m] is not None and digests[m] not in seen:
                    seen.add(digests[m])
                    distinct.append(m)
            print(f"{sum(d is not None for d in digests.values())} compiled, {len(same)} with the original's "
                  f"object code, {len(distinct)} distinct to run", flush=True)
            return distinct, same

        def stage(lane, candidates):
            """The candidates the lane does not catch. Unchanged, the lane must pass first, or
            every mutant would pass for caught."""
            if not candidates:
                return candidates
            python, env = pythons[lane.name], suite_env(lane)
            if run_lane(copies[0], None, python, env):
                raise SystemExit(f"the {lane.name} lane fails on the unchanged sources: mend that first")
            caught = in_workers(lambda copy, m: run_lane(copy, m, python, env), candidates)
            left = [m for m in candidates if not caught[m]]
            print(f"{lane.name} lane: {len(candidates) - len(left)} killed, {len(left)} survived", flush=True)
            for m in left:
                print(f"  through the {lane.name} lane: {describe(m)}", flush=True)
            return left

        distinct, unchanged = distinct_mutants(made, default_build.folder, sys.executable)
        # Only the stages run judge the mutants: with none of the default build's, none of them is counted.
        on_default = [lane for lane in chosen if not own_build(lane)]
        survivors = distinct if on_default else []
        for lane in on_default:
            survivors = stage(lane, survivors)
        for lane in [lane for lane in chosen if own_build(lane)]:
            print(f"{lane.name} build of the mutants the default build compiles to the original's code:", flush=True)
            distinct, _ = distinct_mutants(unchanged, lambda copy: copy / "build" / f"mutants-{lane.name}",
                                           pythons[lane.name])
            survivors += stage(lane, distinct)

    equivalents, problems = listed_equivalents(every, files)
    unlisted = [m for m in survivors if key(m) not in equivalents]
    print(f"{len(survivors) - len(unlisted)} survivors listed as equivalent, {len(unlisted)} not; "
          f"{time.monotonic() - started:.0f} s")
    for problem in problems:
        print(f"{EQUIVALENT.name}: {problem}")
    for m in unlisted:
        print(f"SURVIVED {describe(m)}\n    listed as: {key(m)} | <why it changes nothing>")
    return 1 if unlisted or problems else 0
