"""Mutation check of the product's C++: every mutant that builds must be killed by the suite, or be listed as equivalent.

    python3.13 -m tools.mutate [--jobs N] [--only module/module_exec.cpp]

Makes mutants of the product's sources and headers (module/, traceback/) by
the fixed rules below, one change on one line each; builds each as the plain
lane does (-Werror); drops those whose object code equals the original's or
an earlier mutant's; runs the suite's behaviour tests (tests/, stopping at the
first failure; the style and packaging checks under tests/packaging are never
run, so a mutant is killed by what it does, not by how it is written) on the
rest, N at a time, each in a copy of the project; then the debug lane on
those that survive, then the ASan lane. The mutants whose object code is the
original's on the default build (code only a free-threaded build compiles)
are built again against the free-threaded interpreter and run on its lane.
The stages are the lanes whose records (tools/lanes.py) give them one, each
run as its record says. Prints the survivors that
tools/mutants_equivalent.txt does not list, and exits 1 when there are any.
Needs the interpreters of the stages run (tools.interpreters).
"""
import argparse
import concurrent.futures
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from tools import PRODUCT_HEADERS, PRODUCT_SOURCES, ROOT, Unavailable, interpreters, lanes, outside_env
from tools.build import build_tool, clean_copy

EQUIVALENT = Path(__file__).with_name("mutants_equivalent.txt")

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
    ("boolean", r"\btrue\b", "false"), ("boolean", r"\bfalse\b", "true"),
    ("reference", r"\bPy_X?NewRef\(([^()]*(?:\([^()]*\))?[^()]*)\)", r"\1"),
    ("reference", r"\bPy_XSETREF\(([^,]+), (.*)\);", r"\1 = \2;"),
    ("early exit", r"\bgoto error;", "return -1;"), ("early exit", r"\bgoto error;", "return nullptr;"),
    ("early exit", r"\bgoto done;", "return;"),
    ("return", r"\breturn -1;", "return 0;"), ("return", r"\breturn 0;", "return -1;"),
    ("return", r"\breturn found;", "return 0;"),
]
# Whole statements removed: a line that is a call or an assignment.
DELETABLE = re.compile(r"^\s*[\w.\->\[\]*()&:, ]+(?:\(.*\)|=.*);\s*$")


def product_files(only):
    return [f for f in PRODUCT_SOURCES + PRODUCT_HEADERS if not only or f in only]


def code_lines(text):
    """(number, line) of lines that hold code: no comments, preprocessor lines or compile-time checks."""
    for number, line in enumerate(text.splitlines(), 1):
        stripped = line.strip()
        if stripped and not stripped.startswith(("//", "#", "static_assert", "*", "/*")):
            yield number, line.split("//")[0].rstrip() if '"' not in line else line


def mutants(files):
    made = []
    for name in files:
        text = original(name)
        lines = text.splitlines()
        for number, line in code_lines(text):
            literal = [m.span() for m in re.finditer(r'"(?:[^"\\]|\\.)*"', line)]
            seen = set()
            for rule, pattern, replacement in RULES:
                for m in re.finditer(pattern, line):
                    if any(a <= m.start() < b for a, b in literal):
                        continue
                    new = line[:m.start()] + m.expand(replacement) if not callable(replacement) else \
                        line[:m.start()] + replacement(m)
                    new += line[m.end():]
                    if new != line and new not in seen:
                        seen.add(new)
                        made.append((name, number, rule, lines[number - 1], new))
            if DELETABLE.match(line) and not re.match(r"\s*(return|goto|break|continue)\b", line):
                made.append((name, number, "statement deleted", lines[number - 1], ""))
    return made


# The sources as they were when the run began: the project may change while it runs.
ORIGINALS = {}


def original(name):
    return ORIGINALS.setdefault(name, (ROOT / name).read_text())


def apply(source_root, mutant):
    name, number, _, _, new = mutant
    lines = original(name).splitlines(keepends=True)
    lines[number - 1] = new + "\n"
    (source_root / name).write_text("".join(lines))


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
    return f"{mutant[0]}:{mutant[1]} ({mutant[2]}): {mutant[3].strip()}  ->  {mutant[4].strip() or '(deleted)'}"


def context(mutant):
    """The code line before the mutated one: it tells apart mutants of identical lines."""
    lines = original(mutant[0]).splitlines()
    for line in reversed(lines[:mutant[1] - 1]):
        if line.strip() and not line.strip().startswith("//"):
            return line.strip()
    return ""


def key(mutant):
    return f"{mutant[0]} | {context(mutant)} | {mutant[3].strip()} | {mutant[4].strip() or '(deleted)'}"


def listed_equivalents():
    entries = {}
    for line in EQUIVALENT.read_text().splitlines() if EQUIVALENT.exists() else []:
        if line.strip() and not line.startswith("#"):
            *parts, reason = line.split(" | ")
            entries[" | ".join(parts)] = reason
    return entries


def stages():
    """The lanes the check runs the mutants on, in order: those whose records give them a stage."""
    return sorted((lane for lane in lanes.LANES.values() if lane.mutation_stage is not None),
                  key=lambda lane: lane.mutation_stage)


def own_build(lane):
    """Whether the lane's interpreter compiles code of the product that the default build leaves out (the
    free-threaded build's lock and slot): its stage takes the mutants whose default build is the original's."""
    return bool(lane.interpreter) and interpreters.free_threaded(lane.interpreter)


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
    parser.add_argument("--only", action="append", help="a product source file, relative to the project")
    known = [lane.name for lane in stages()]
    parser.add_argument("--stages", default=",".join(known), help=f"the stages to run, of {','.join(known)}")
    args = parser.parse_args()
    unknown = [name for name in args.stages.split(",") if name not in known]
    if unknown:
        parser.error(f"no stage {', '.join(unknown)}: the stages are {', '.join(known)} (the lanes whose records "
                     "in tools/lanes.py give them one)")
    chosen = [lane for lane in stages() if lane.name in args.stages.split(",")]
    started = time.monotonic()
    files = product_files(args.only)
    made = mutants(files)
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

    equivalents = listed_equivalents()
    unlisted = [m for m in survivors if key(m) not in equivalents]
    stale = sorted(e for e in set(equivalents) - {key(m) for m in made} if e.split(" | ")[0] in files)
    print(f"{len(survivors) - len(unlisted)} survivors listed as equivalent, {len(unlisted)} not; "
          f"{time.monotonic() - started:.0f} s")
    for entry in stale:
        print(f"listed but no longer made: {entry}")
    for m in unlisted:
        print(f"SURVIVED {describe(m)}")
    return 1 if unlisted else 0


if __name__ == "__main__":
    sys.exit(main())
