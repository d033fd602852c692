"""What the suite runs of the product's sources, counted on the coverage lane's build (run that lane first:
nox -s coverage): every line and branch no test reaches fails, unless its code is marked unreachable with why."""
import json
import re
import sys

from tools import PRODUCT_SOURCES, ROOT, run_bounded
from tools.lanes import LANES

# The counts of both libraries built from the product's sources: the product,
# and the test-only module, through which the tests reach the internals.
OBJECTS = [LANES["coverage"].build.folder() / "CMakeFiles" / f"{target}.dir"
           for target in ("vostrimel", "_quarn_testing")]

MARKER = re.compile(r"GCOVR_EXCL_(?:BR_)?(?:START|LINE)\b:?\s*(.*)")


def marked_reason(source_lines, number):
    """The reason given by the exclusion marker that covers line number (1-based)."""
    for line in reversed(source_lines[:number]):
        if "GCOVR_EXCL_STOP" in line or "GCOVR_EXCL_BR_STOP" in line:
            break
        if found := MARKER.search(line):
            return found.group(1).strip()
    return None


def line_ranges(numbers):
    """1, 2, 3, 7 as "1-3, 7"."""
    runs = []
    for n in numbers:
        if runs and n == runs[-1][1] + 1:
            runs[-1][1] = n
        else:
            runs.append([n, n])
    return ", ".join(str(a) if a == b else f"{a}-{b}" for a, b in runs)


def test_coverage_of_the_product(report):
    done = run_bounded([sys.executable, "-m", "gcovr", "--root", ROOT, *OBJECTS, "--json", "-"], cwd=ROOT,
                       timeout=600)
    assert done.returncode == 0, done.stderr[-5000:]
    files = {f["file"]: f["lines"] for f in json.loads(done.stdout)["files"] if f["file"] in PRODUCT_SOURCES}
    assert sorted(files) == PRODUCT_SOURCES, "the coverage lane's suite has not run: nox -s coverage"
    unmarked, unreasoned = [], []
    for name in PRODUCT_SOURCES:
        text = (ROOT / name).read_text().splitlines()
        unreasoned += [f"{name}:{i}" for i, line in enumerate(text, 1)
                       if (m := MARKER.search(line)) and len(m.group(1).split()) < 3]
        counted = [l for l in files[name] if not l.get("gcovr/excluded")]
        branches = [b for l in files[name] for b in l["branches"] if not b.get("gcovr/excluded")]
        report(f"coverage {name}: lines {sum(l['count'] > 0 for l in counted)}/{len(counted)}, "
               f"branches {sum(b['count'] > 0 for b in branches)}/{len(branches)}")
        unreachable = {}   # reason: [lines not run, branches not taken, line numbers]
        for l in files[name]:
            untaken = [b for b in l["branches"] if b["count"] == 0]
            if l["count"] > 0 and not untaken:
                continue
            if l.get("gcovr/excluded") or (l["count"] > 0 and all(b.get("gcovr/excluded") for b in untaken)):
                seen = unreachable.setdefault(marked_reason(text, l["line_number"]), [0, 0, []])
                seen[0] += l["count"] == 0
                seen[1] += len(untaken)
                seen[2].append(l["line_number"])
            else:
                what = "not run" if l["count"] == 0 else f"{len(untaken)} of {len(l['branches'])} branches not taken"
                unmarked.append(f"{name}:{l['line_number']}: {what}: {text[l['line_number'] - 1].strip()}")
        for reason, (lines, untaken, numbers) in unreachable.items():
            report(f"  untaken, marked unreachable: {name} lines {line_ranges(numbers)}: {lines} lines not run, "
                   f"{untaken} branches not taken: {reason}")
    assert unreasoned == [], "exclusion markers without a reason"
    assert unmarked == [], "lines or branches the suite never reaches, not marked unreachable"
