"""Import cost of quarn.vostrimel beside a floor module, pybind11 and nanobind, built and measured in one run.

    python3.13 bench/run.py [--runs N]

Builds the product's wheel as `pip wheel .` does (so the figures are those of
the library that ships) and the baselines under build/bench (pybind11 and
nanobind come from PyPI into build/bench/venv), then prints, for each module: callgrind
instructions for the import (minus importing only its parent package, so the
figure repeats exactly), median wall time per import over fresh processes,
bytes and blocks allocated by the import, and the library's stripped size,
DT_NEEDED entries, dynamic relocations, exported symbols and .init_array size.
"""
import argparse
import os
import re
import shutil
import statistics
import sys
import sysconfig
import venv
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
from tools import PIP_CACHE, run_bounded  # noqa: E402
from tools.release import elf  # noqa: E402
WORK = ROOT / "build" / "bench"
SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
# label: (package, module)
MODULES = {
    "ours": ("quarn", "vostrimel"),
    "floor": ("bench_floor", "floor"),
    "pybind11": ("bench_pybind11", "pybind11_empty"),
    "nanobind": ("bench_nanobind", "nanobind_empty"),
}
# Lengths of the folder path the libraries sit in for the ours/floor ratio:
# the path strings shift dict probes, the type cache and malloc's layout,
# which move both counts by thousands, so one folder gives one sample.
FOLDER_LENGTHS = (30, 36, 42, 48, 54, 60, 66)
TARGETS = "ours/floor instructions: median <= 1.19x and worst <= 1.20x over folder lengths; instructions < 0.5x pybind11 and nanobind; stripped size <= floor + 4 KiB; " \
          ".init_array <= floor; DT_NEEDED within libc"


def sh(*cmd, env=None):
    done = run_bounded(cmd, env=env, timeout=1800)
    if done.returncode != 0:
        sys.exit(f"{' '.join(map(str, cmd))} failed:\n{done.stdout}\n{done.stderr}")
    return done.stdout


def bench_python():
    """A venv of the benchmark's own, holding the peers and the build tools."""
    env_dir = WORK / "venv"
    python = env_dir / "bin" / "python"
    if not python.exists():
        venv.create(env_dir, with_pip=True)
    sh(python, "-m", "pip", "install", "-q", "pybind11", "nanobind", "cmake", "ninja", "scikit-build-core",
       env={**os.environ, "PIP_CACHE_DIR": str(PIP_CACHE)})
    return python


def shipped_library(python, *settings, name="ours"):
    """The product's library as the wheel that `pip wheel .` makes holds it."""
    out = WORK / f"wheel-{name}"
    shutil.rmtree(out, ignore_errors=True)
    sh(python, "-m", "pip", "wheel", "-q", "--no-cache-dir", "--no-deps", "--no-build-isolation", "-w", out,
       *[f"--config-settings={s}" for s in settings], ROOT)
    wheel = next(out.glob("quarn-*.whl"))
    with zipfile.ZipFile(wheel) as archive:
        target = WORK / name / f"vostrimel{SUFFIX}"
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(archive.read(f"quarn/vostrimel{SUFFIX}"))
    return target


def cmake(python, source, build, *defines):
    tools = python.parent
    sh(tools / "cmake", "-S", source, "-B", build, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={tools / 'ninja'}",
       "-DCMAKE_BUILD_TYPE=RelWithDebInfo", f"-DPython_EXECUTABLE={sys.executable}", *defines)
    sh(tools / "cmake", "--build", build)


def build_all(python):
    shipped_library(python)
    # The same build left unstripped, so that callgrind can name its functions.
    shipped_library(python, "install.strip=false", name="ours-symbols")
    cmake(python, ROOT / "bench", WORK / "baselines",
          f"-Dpybind11_DIR={sh(python, '-m', 'pybind11', '--cmakedir').strip()}",
          f"-Dnanobind_DIR={sh(python, '-m', 'nanobind', '--cmake_dir').strip()}")
    site = WORK / "site"
    libraries = {}
    for label, (package, module) in MODULES.items():
        (site / package).mkdir(parents=True, exist_ok=True)
        (site / package / "__init__.py").write_text("")
        built = WORK / ("ours" if label == "ours" else "baselines") / f"{module}{SUFFIX}"
        libraries[label] = site / package / built.name
        shutil.copy(built, libraries[label])
    # Fresh bytecode for the parent packages, so that no measured run compiles.
    sh(sys.executable, "-m", "compileall", "-q", site)
    return site, libraries


# -S keeps site-packages out, -P the working directory: only the laid-out
# packages are importable.
def run_env(site):
    return {"PATH": os.environ.get("PATH", ""), "PYTHONPATH": str(site), "PYTHONHASHSEED": "0",
            "PYTHONDONTWRITEBYTECODE": "1"}


def python_c(site, code):
    return sh(sys.executable, "-S", "-P", "-c", code, env=run_env(site))


def callgrind(site, code, out):
    sh("valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, "-S", "-P", "-c", code,
       env=run_env(site))
    totals = re.search(r"^(?:summary|totals): (\d+)", out.read_text(), re.M)
    return int(totals.group(1))


def import_instructions(site, label):
    package, module = MODULES[label]
    full = callgrind(site, f"import {package}.{module}", WORK / f"callgrind.{label}.out")
    parent = callgrind(site, f"import {package}", WORK / f"callgrind.{label}.parent.out")
    return full - parent


def wall_ns(site, label, runs):
    package, module = MODULES[label]
    code = (f"import {package}, time\nt = time.perf_counter_ns()\nimport {package}.{module}\n"
            "print(time.perf_counter_ns() - t)")
    return statistics.median(int(python_c(site, code)) for _ in range(runs))


def allocations(site, label):
    package, module = MODULES[label]
    traced = python_c(site, f"import {package}, tracemalloc\ntracemalloc.start()\nimport {package}.{module}\n"
                            "print(tracemalloc.get_traced_memory()[0])")
    blocks = python_c(site, f"import {package}, gc, sys\ngc.collect()\nb = sys.getallocatedblocks()\n"
                            f"import {package}.{module}\nprint(sys.getallocatedblocks() - b)")
    return int(traced), int(blocks)


def file_figures(library):
    stripped = WORK / f"{library.name}.stripped"
    sh("strip", "--strip-all", "-o", stripped, library)
    relocations = sh("readelf", "-r", "-W", library)
    facts = elf.read(library)
    return {
        "stripped_bytes": stripped.stat().st_size,
        "needed": facts.needed,
        "relocations": len(re.findall(r"^[0-9a-f]{12,16}\s+[0-9a-f]+\s+R_", relocations, re.M)),
        "exports": len(facts.exports),
        "init_array": facts.init_array,
    }


# Functions whose inclusive cost tells where an import's instructions go.
BREAKDOWN = [
    ("load: map and relocate (binding included)", r"_dl_map_object_from_fd|_dl_relocate_object"),
    ("load: symbol binding", r"_dl_lookup_symbol_x"),
    ("init function", r"PyInit_(vostrimel|floor)\b"),
    ("create (interpreter's part)", r"PyModule_FromDefAndSpec2"),
    ("create slot", r"module_create\("),
    ("exec slots", r"PyModule_ExecDef"),
    ("exec: string table", r"build_string_table\("),
    ("exec: version check", r"warn_version_mismatch\("),
    ("exec: support module and builtins", r"PyImport_AddModuleRef"),
]


def breakdown(label):
    text = sh("callgrind_annotate", "--inclusive=yes", "--threshold=100", WORK / f"callgrind.{label}.out")
    costs = {}
    for title, pattern in BREAKDOWN:
        found = [int(m.group(1).replace(",", "")) for m in
                 re.finditer(r"^\s*([\d,]+) \([^)]*\)\s+\S*?:?(\S*(?:%s)\S*)" % pattern, text, re.M)]
        costs[title] = max(found, default=0)
    return costs


def site_of_length(site, length):
    """A copy of site whose folder path is length characters long, or as short as it can be."""
    stem = WORK / "sites" / "s"
    other = stem.with_name(stem.name + "_" * max(0, length - len(str(stem))))
    shutil.rmtree(other, ignore_errors=True)
    shutil.copytree(site, other)
    return other


def ratios_over_folders(site):
    """ours/floor import instructions with the libraries in folders of each length of FOLDER_LENGTHS."""
    ratios = {}
    for length in FOLDER_LENGTHS:
        other = site_of_length(site, length)
        ratios[len(str(other))] = import_instructions(other, "ours") / import_instructions(other, "floor")
    return ratios


def ratio(a, b, digits=2):
    return f"{a / b:.{digits}f}x" if b else "-"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=51, help="fresh processes for the wall-time median")
    args = parser.parse_args()
    WORK.mkdir(parents=True, exist_ok=True)
    site, libraries = build_all(bench_python())

    rows = {}
    for label in MODULES:
        instructions = import_instructions(site, label)
        traced, blocks = allocations(site, label)
        rows[label] = {"instructions": instructions, "wall_ns": wall_ns(site, label, args.runs),
                       "bytes": traced, "blocks": blocks, **file_figures(libraries[label])}

    columns = [("import instructions", "instructions", "{:,}"), ("wall per import (ns, median)", "wall_ns", "{:,.0f}"),
               ("bytes allocated", "bytes", "{:,}"), ("blocks allocated", "blocks", "{:,}"),
               ("stripped size (bytes)", "stripped_bytes", "{:,}"), ("dynamic relocations", "relocations", "{:,}"),
               ("exported symbols", "exports", "{:,}"), (".init_array (bytes)", "init_array", "{:,}")]
    width = 30
    print(f"{'':{width}}" + "".join(f"{label:>14}" for label in MODULES)
          + "".join(f"{'ours/' + label:>16}" for label in MODULES if label != "ours"))
    for title, key, fmt in columns:
        values = [rows[label][key] for label in MODULES]
        print(f"{title:{width}}" + "".join(f"{fmt.format(v):>14}" for v in values)
              + "".join(f"{ratio(rows['ours'][key], rows[label][key]):>16}" for label in MODULES if label != "ours"))
    for label in MODULES:
        print(f"{'DT_NEEDED of ' + label:{width}}{', '.join(rows[label]['needed']) or '(none)'}")

    shutil.copy(WORK / "ours-symbols" / libraries["ours"].name, libraries["ours"])
    callgrind(site, "import quarn.vostrimel", WORK / "callgrind.ours-symbols.out")
    shutil.copy(WORK / "ours" / libraries["ours"].name, libraries["ours"])
    ours_costs, floor_costs = breakdown("ours-symbols"), breakdown("floor")
    print("\nwhere ours differs from the floor (callgrind inclusive instructions, whole run):")
    for title, _ in BREAKDOWN:
        print(f"  {title:40}{ours_costs[title]:>12,}{floor_costs[title]:>12,}{ours_costs[title] - floor_costs[title]:>+12,}")

    by_folder = ratios_over_folders(site)
    print("\nours/floor import instructions by the length of the libraries' folder path:")
    print("  " + "  ".join(f"{length}: {r:.3f}x" for length, r in by_folder.items()))
    return finish(rows, by_folder)


def finish(rows, by_folder):
    """Prints the summary line; the exit status: 1 when a target is missed, so that a script running the bench
    (no lane does) sees it. by_folder: the ours/floor instruction ratio for each folder length."""
    median, worst = statistics.median(by_folder.values()), max(by_folder.values())
    print(f"  median {median:.3f}x, worst {worst:.3f}x")
    ours, floor = rows["ours"], rows["floor"]
    met = {
        "ours/floor median <= 1.19x": median <= 1.19,
        "ours/floor worst <= 1.20x": worst <= 1.20,
        "instructions < 0.5x pybind11": ours["instructions"] < 0.5 * rows["pybind11"]["instructions"],
        "instructions < 0.5x nanobind": ours["instructions"] < 0.5 * rows["nanobind"]["instructions"],
        "stripped size <= floor + 4 KiB": ours["stripped_bytes"] <= floor["stripped_bytes"] + 4096,
        ".init_array <= floor": ours["init_array"] <= floor["init_array"],
        "DT_NEEDED within libc": all(n.startswith("libc.so") for n in ours["needed"]),
    }
    missed = [name for name, ok in met.items() if not ok]
    print(f"\nsummary: ours imports in {median:.3f}x the floor's instructions (median over folders; worst "
          f"{worst:.3f}x), "
          f"{ratio(ours['instructions'], rows['pybind11']['instructions'])} pybind11's, "
          f"{ratio(ours['instructions'], rows['nanobind']['instructions'])} nanobind's; "
          + ("all targets met" if not missed else "missed: " + "; ".join(missed)))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
