#!/usr/bin/env python3
"""Mutation sample of one source folder: how many small faults its tests catch.

Each mutant is one small change to one C++ file (a negated condition, == for
!=, < for <= and > for >=, && for ||, an integer moved by one with 0 and 1
swapped, a call statement deleted, two arguments swapped, true for false;
each also the other way). The file is changed in place, only
what it touches is rebuilt in a build folder of the tool's own, the tests
that judge the folder run under a time cap, and the file is put back, even
when the run is interrupted. A later run first puts back what a killed one
left. A tool for people, not a CI gate.

    scripts/mutants.py vesk/src                  # 60 mutants, seed 23
    scripts/mutants.py tests/suite --count 20 --seed 7
    scripts/mutants.py vesk/src --list           # the sample only, nothing built
    scripts/mutants.py vesk/src --rejudge build/mutation/mutants-vesk-src.json
                                                 # its survivors again, after new tests
"""

from __future__ import annotations

import argparse
import bisect
import dataclasses
import difflib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# What a folder's code is built into and which CTest labels judge it. A
# mutant is rebuilt with these targets only; ninja redoes just what changed.
JUDGES = {
    "vesk/src": {
        "targets": ["vesk", "vesk_exec_with", "vesk_unit_tests", "version_changelog"],
        "labels": "^(vesk-unit|scenario)$",
    },
    "tests/suite": {
        "targets": ["version_changelog", "suite_unit_tests", "vesk_double", "fault_matrix_test",
                    "double_comparison_test"],
        "labels": "^(scenario|suite-unit|selftest)$",
    },
    "tests/properties": {
        "targets": ["version_changelog_properties", "properties_unit_test", "properties_proof_test", "vesk_double",
                    "vesk"],
        "labels": "^(properties|selftest)$",
    },
    "testkit": {
        "targets": ["testkit_tests", "child_probe", "interrupt_probe", "vesk_unit_tests", "suite_unit_tests",
                    "version_changelog"],
        "labels": "^(testkit|vesk-unit|suite-unit|scenario)$",
    },
    # What spawns, contains and stops children is judged by the tests that run them.
    "platform": {
        "targets": ["platform_tests", "platform_probe", "testkit_tests", "child_probe", "interrupt_probe"],
        "labels": "^(platform|testkit)$",
    },
    "fixtures": {
        "targets": ["vesk_unit_tests", "suite_unit_tests", "version_changelog", "vesk_double",
                    "double_comparison_test"],
        "labels": "^(vesk-unit|suite-unit|scenario|selftest)$",
    },
}

SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc")
BACKUP_NAME = "mutant-in-place.json"  # in the build folder while a file is changed


# --- Where the code is ------------------------------------------------------

def code_mask(text: str) -> list[bool]:
    """True for each character that is code: not in a comment, a string or
    character literal (raw strings included), or a preprocessor line."""
    mask = [True] * len(text)
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            i += 1
            continue
        if line_start and c == "#":
            # A directive runs to the end of the line, backslash continuations included.
            j = i
            while j < n and not (text[j] == "\n" and text[j - 1] != "\\"):
                j += 1
            mask[i:j] = [False] * (j - i)
            i = j
            continue
        line_start = False
        if c == "\n":
            line_start = True
            i += 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            mask[i:j] = [False] * (j - i)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            mask[i:j] = [False] * (j - i)
            i = j
        elif c == "R" and i + 1 < n and text[i + 1] == '"' and not _ident_char(text, i - 1):
            # R"delim( ... )delim"
            open_paren = text.find("(", i + 2)
            delim = text[i + 2:open_paren]
            j = text.find(")" + delim + '"', open_paren)
            j = n if j < 0 else j + len(delim) + 2
            mask[i:j] = [False] * (j - i)
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():
                i += 1  # a digit separator: 100'000
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            mask[i:j] = [False] * (j - i)
            i = j
        else:
            i += 1
    _mask_windows_branches(text, mask)
    return mask


_WINDOWS_IF = re.compile(r"#\s*(?:ifdef\s+_WIN32\b|if\s+(?:defined\s*\(?\s*)?_WIN32\b)")
_WINDOWS_IFNOT = re.compile(r"#\s*(?:ifndef\s+_WIN32\b|if\s+!\s*defined\s*\(?\s*_WIN32\b)")


def _mask_windows_branches(text: str, mask: list[bool]) -> None:
    """Code only a Windows build compiles is no code here: no test on this
    machine could judge a mutant of it."""
    stack = []  # per open #if: is its current branch Windows only?
    at = 0
    for line in text.splitlines(True):
        directive = line.strip()
        if directive.startswith("#"):
            if _WINDOWS_IF.match(directive):
                stack.append(True)
            elif _WINDOWS_IFNOT.match(directive):
                stack.append(False)
            elif re.match(r"#\s*if", directive):
                stack.append(None)
            elif re.match(r"#\s*else", directive) and stack and stack[-1] is not None:
                stack[-1] = not stack[-1]
            elif re.match(r"#\s*elif", directive) and stack and stack[-1] is not None:
                stack[-1] = None if stack[-1] else True  # after the Windows branch: unknown
            elif re.match(r"#\s*endif", directive) and stack:
                stack.pop()
        elif any(stack):
            mask[at:at + len(line)] = [False] * len(line)
        at += len(line)


def _ident_char(text: str, i: int) -> bool:
    return 0 <= i < len(text) and (text[i].isalnum() or text[i] == "_")


# --- The operators ----------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Mutant:
    path: str  # relative to the root, with /
    start: int
    end: int
    replacement: str
    operator: str
    line: int

    def apply(self, text: str) -> str:
        return text[:self.start] + self.replacement + text[self.end:]

    def key(self) -> str:
        return f"{self.path}:{self.line}:{self.operator}:{self.start}"


def _all_code(mask: list[bool], start: int, end: int) -> bool:
    return all(mask[start:end])


def _matching(text: str, mask: list[bool], open_at: int) -> int:
    """Index of the bracket closing the one at open_at, or -1."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    stack = []
    for i in range(open_at, len(text)):
        if not mask[i]:
            continue
        c = text[i]
        if c in pairs:
            stack.append(pairs[c])
        elif c in ")]}":
            if not stack or stack.pop() != c:
                return -1
            if not stack:
                return i
    return -1


def _top_level_commas(text: str, mask: list[bool], start: int, end: int) -> list[int]:
    depth, commas = 0, []
    angle = 0
    for i in range(start, end):
        if not mask[i]:
            continue
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "<" and depth == 0 and _ident_char(text, i - 1):
            angle += 1  # a template's argument list: its commas are not ours
        elif c == ">" and angle and depth == 0:
            angle -= 1
        elif c == "," and depth == 0 and angle == 0:
            commas.append(i)
    return commas


def _swap_pairs(pairs: dict[str, str], name: str):
    pattern = re.compile("|".join(re.escape(k) for k in sorted(pairs, key=len, reverse=True)))

    def find(text: str, mask: list[bool]):
        for m in pattern.finditer(text):
            if _all_code(mask, m.start(), m.end()):
                yield m.start(), m.end(), pairs[m.group()], name
    return find


# Spaced on both sides as this code is formatted: a template's brackets, a
# stream's << and an rvalue reference's && never are.
eq_ne = _swap_pairs({" == ": " != ", " != ": " == "}, "eq_ne")
lt_le = _swap_pairs({" < ": " <= ", " <= ": " < ", " > ": " >= ", " >= ": " > "}, "lt_le")
and_or = _swap_pairs({" && ": " || ", " || ": " && "}, "and_or")


def true_false(text: str, mask: list[bool]):
    for m in re.finditer(r"\b(true|false)\b", text):
        if _all_code(mask, m.start(), m.end()):
            yield m.start(), m.end(), "false" if m.group() == "true" else "true", "true_false"


def int_literal(text: str, mask: list[bool]):
    for m in re.finditer(r"(?<![\w.'])(\d[\d']*)([uUlLzZ]*)(?![\w.'])", text):
        if not _all_code(mask, m.start(), m.end()) or text[m.start():m.start() + 2] in ("0x", "0b"):
            continue
        value = int(m.group(1).replace("'", ""))
        if m.group(1).startswith("0") and value != 0:
            continue  # octal, as in file modes
        new = 1 if value == 0 else 0 if value == 1 else value + 1
        yield m.start(1), m.end(1), str(new), "int_literal"


def negate_condition(text: str, mask: list[bool]):
    for m in re.finditer(r"\b(if|while)\s*\(", text):
        if not _all_code(mask, m.start(), m.end()):
            continue
        open_at = m.end() - 1
        close_at = _matching(text, mask, open_at)
        if close_at < 0:
            continue
        inner = text[open_at + 1:close_at]
        # An if with an initializer or a declaration is left alone.
        if ";" in inner or re.match(r"\s*(const\s+)?[\w:<>]+\s+[&*]?\w+\s*=", inner):
            continue
        yield open_at + 1, close_at, f"!({inner})", "negate_condition"


_NOT_CALLS = {"if", "while", "for", "switch", "return", "sizeof", "catch", "throw", "delete", "co_return",
              "co_await", "decltype", "alignof", "noexcept", "static_assert", "case", "else", "do", "new"}


def delete_call(text: str, mask: list[bool]):
    # A line that is one call statement: name(...); with nothing else on it.
    for m in re.finditer(r"(?m)^([ \t]*)([A-Za-z_][\w:]*(?:(?:\.|->)[A-Za-z_]\w*)*)\s*\(", text):
        name = m.group(2)
        if name in _NOT_CALLS or not _all_code(mask, m.start(2), m.end()):
            continue
        close_at = _matching(text, mask, m.end() - 1)
        if close_at < 0 or text[close_at + 1:close_at + 2] != ";":
            continue
        line_end = text.find("\n", close_at)
        line_end = len(text) if line_end < 0 else line_end
        if text[close_at + 2:line_end].strip() and _all_code(mask, close_at + 2, line_end):
            continue
        # The previous code line must end a statement or open a block: else
        # this is the body of an unbraced if, or a continued expression.
        before = "".join(c for c, code in zip(text[:m.start()], mask[:m.start()]) if code).rstrip()
        if before and before[-1] not in ";{}":
            continue
        yield m.start(2), close_at + 2, ";", "delete_call"


def swap_arguments(text: str, mask: list[bool]):
    for m in re.finditer(r"\b([A-Za-z_]\w*)\s*\(", text):
        if m.group(1) in _NOT_CALLS or not _all_code(mask, m.start(), m.end()):
            continue
        open_at = m.end() - 1
        close_at = _matching(text, mask, open_at)
        if close_at < 0:
            continue
        commas = _top_level_commas(text, mask, open_at + 1, close_at)
        if len(commas) != 1:
            continue
        first = text[open_at + 1:commas[0]]
        second = text[commas[0] + 1:close_at]
        a, b = first.strip(), second.strip()
        if not a or not b or a == b or "{" in a + b or "\n" in a + b:
            continue
        # A declaration's parameters (`int a, int b`) are no arguments.
        if re.search(r"[\w>&*]\s+[&*]?\w+$", a) or re.search(r"[\w>&*]\s+[&*]?\w+$", b):
            continue
        yield open_at + 1, close_at, f"{b}, {a}", "swap_arguments"


OPERATORS = [negate_condition, eq_ne, lt_le, and_or, int_literal, delete_call, swap_arguments, true_false]


def mutants_of(path: str, text: str) -> list[Mutant]:
    mask = code_mask(text)
    line_starts = [0] + [i + 1 for i, c in enumerate(text) if c == "\n"]
    found = []
    for operator in OPERATORS:
        for start, end, replacement, name in operator(text, mask):
            line = bisect.bisect_right(line_starts, start)
            found.append(Mutant(path, start, end, replacement, name, line))
    return found


def sample(per_file: dict[str, list[Mutant]], count: int, seed: int) -> list[Mutant]:
    """count mutants, the same for the same seed and sources, drawn in turn
    from each file so that a big file cannot crowd out the small ones."""
    rng = random.Random(seed)
    pools = {}
    for path in sorted(per_file):
        pool = sorted(per_file[path], key=Mutant.key)
        rng.shuffle(pool)
        if pool:
            pools[path] = pool
    order = sorted(pools)
    rng.shuffle(order)
    chosen = []
    while len(chosen) < count and pools:
        for path in list(order):
            if len(chosen) == count:
                break
            if path not in pools:
                continue
            chosen.append(pools[path].pop())
            if not pools[path]:
                del pools[path]
    return chosen


def survivors_of(report: dict, per_file: dict[str, list[Mutant]], originals: dict[str, str]) -> list[Mutant]:
    """The mutants an earlier report saw survive, found again by their diff
    (the sources unchanged since), so that new tests can judge just them."""
    wanted = {(r["path"], r["diff"]) for r in report["mutants"] if r["outcome"] == "survived"}
    found = [m for path in sorted(per_file) for m in per_file[path]
             if (path, diff_of(m, originals[path])) in wanted]
    missing = len(wanted) - len({(m.path, diff_of(m, originals[m.path])) for m in found})
    if missing:
        raise SystemExit(f"{missing} survivor(s) of the report are no longer in the sources")
    return found


def sources_of(folder: Path) -> list[Path]:
    """The folder's C++ files this machine builds: a Windows half
    (`*_windows.cpp`, `windows/`) is only built there."""
    return sorted(p for p in folder.rglob("*")
                  if p.suffix in SOURCE_SUFFIXES and p.is_file() and not p.stem.endswith("_windows")
                  and "windows" not in p.relative_to(folder).parts[:-1])


def diff_of(mutant: Mutant, text: str) -> str:
    return "".join(difflib.unified_diff(text.splitlines(True), mutant.apply(text).splitlines(True),
                                        f"a/{mutant.path}", f"b/{mutant.path}", n=1))


# --- Changing a file in place, and always putting it back -------------------

class InPlace:
    """Holds one file changed; the original waits in the build folder until
    it is written back, so that a run killed meanwhile is undone by the next."""

    def __init__(self, root: Path, build: Path):
        self.root = root
        self.record = build / BACKUP_NAME

    def restore_leftover(self) -> str | None:
        """Puts back a file a killed run left changed; says which."""
        if not self.record.exists():
            return None
        saved = json.loads(self.record.read_text(encoding="utf-8"))
        target = self.root / saved["path"]
        if target.read_bytes().decode("utf-8", "surrogateescape") != saved["original"]:
            target.write_bytes(saved["original"].encode("utf-8", "surrogateescape"))
        self.record.unlink()
        return saved["path"]

    def change(self, path: str, original: str, mutated: str) -> None:
        tmp = self.record.with_suffix(".tmp")
        tmp.write_text(json.dumps({"path": path, "original": original}), encoding="utf-8")
        os.replace(tmp, self.record)
        (self.root / path).write_bytes(mutated.encode("utf-8", "surrogateescape"))

    def put_back(self) -> None:
        self.restore_leftover()


# --- Building and judging ---------------------------------------------------

def run_capped(command: list[str], cwd: Path, limit: float) -> tuple[int | None, str]:
    """Exit status and output, or None when past `limit` seconds; a run past
    its limit is ended with everything it started."""
    process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               start_new_session=True)
    try:
        out, _ = process.communicate(timeout=limit)
        return process.returncode, out.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, _ = process.communicate()
        return None, out.decode("utf-8", "replace")
    except BaseException:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        raise


def configure(build: Path) -> None:
    if (build / "build.ninja").exists():
        return
    command = ["cmake", "--preset", "default", "-B", str(build),
               # A mutant that only warns still runs: the tests judge it.
               "-DVESK_WARNINGS_AS_ERRORS=OFF"]
    if shutil.which("ccache"):
        # Putting a file back rebuilds its object: from the cache, at once.
        command += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
    subprocess.run(command, cwd=ROOT, check=True, stdout=subprocess.DEVNULL)


def judge(build: Path, judges: dict, jobs: int, limit: float) -> tuple[str, float, str]:
    started = time.monotonic()
    status, out = run_capped(["ninja", "-C", str(build), f"-j{jobs}", *judges["targets"]], ROOT, limit)
    if status is None:
        return "timed_out", time.monotonic() - started, out
    if status != 0:
        return "not_compiling", time.monotonic() - started, out
    left = max(1.0, limit - (time.monotonic() - started))
    status, out = run_capped(["ctest", "--test-dir", str(build), "-L", judges["labels"], "-j", str(jobs),
                              "--stop-on-failure", "--output-on-failure", "--no-tests=error"], ROOT, left)
    elapsed = time.monotonic() - started
    if status is None:
        return "timed_out", elapsed, out
    return ("survived" if status == 0 else "killed"), elapsed, out


def figures(results: list[dict]) -> dict[str, int]:
    counts = {k: 0 for k in ("run", "killed", "survived", "not_compiling", "timed_out")}
    for r in results:
        counts["run"] += 1
        counts[r["outcome"]] += 1
    return counts


def report_text(folder: str, seed: int, results: list[dict], seconds: float) -> str:
    f = figures(results)
    lines = [f"mutants of {folder}, seed {seed}: " + ", ".join(f"{k} {v}" for k, v in f.items()),
             f"time: {seconds:.0f} s"]
    if f["killed"] + f["survived"]:
        lines.append(f"killed of those built and judged: {100 * f['killed'] / (f['killed'] + f['survived']):.0f}%")
    for r in results:
        lines.append(f"  {r['outcome']:<13} {r['path']}:{r['line']} {r['operator']}")
    for r in results:
        if r["outcome"] == "survived":
            lines += ["", f"survived: {r['path']}:{r['line']} {r['operator']}", r["diff"].rstrip()]
    return "\n".join(lines) + "\n"


# What a run costs, for --help: measured, so that a sample is planned rather than waited on.
COSTS = """\
what a run costs:
  On this project's 2-core machine while other builds shared it (load about
  20), building build/mutation from nothing up to vesk_unit_tests took about
  45 minutes; then a mutant of one vesk/src file costs that object (one to
  two minutes under that load), the links of vesk and vesk_unit_tests (about
  a minute) and the tests: the hostile-home table alone runs 35 s, and the
  whole vesk-unit label, which a surviving mutant must pass, about five
  minutes (the unchanged sources: 351 s, build included); a killed mutant
  stops at its first failing test. So a sample of 60 is hours on a busy
  machine, a run to leave going, not a check before each commit; --labels
  and --targets narrow the judging to fewer programs when a quicker look is
  enough, and --rejudge measures new tests without the whole sample.

  On a 15-core machine shared with other builds (load 20 to 77), 60 mutants
  of vesk/src cost 18 to 162 s each (a header's mutant rebuilds all that
  includes it), about 38 minutes split over two copies of the tree; 60 over
  tests/suite, testkit and fixtures about 60 minutes.

two runs at once:
  Two runs on one tree would judge each other's mutants: run side by side
  only in copies (git archive).
"""


def _interrupted(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="\n\n".join(__doc__.split("\n\n")[:2]), epilog=COSTS,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("folder", choices=sorted(JUDGES), help="the folder whose code is mutated")
    parser.add_argument("--count", type=int, default=60, help="mutants in the sample (default 60)")
    parser.add_argument("--seed", type=int, default=23, help="the sample's seed (default 23)")
    parser.add_argument("--build", type=Path, default=ROOT / "build" / "mutation",
                        help="the tool's own build folder (default build/mutation)")
    parser.add_argument("--time-cap", type=float, default=600, help="seconds per mutant, build and tests")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--labels", help="CTest labels (a regular expression) in place of the folder's own")
    parser.add_argument("--targets", help="build targets, comma-separated, in place of the folder's own")
    parser.add_argument("--json", type=Path, help="where the JSON report goes (default <build>/mutants-<folder>.json)")
    parser.add_argument("--list", action="store_true", help="print the sample's diffs and stop")
    parser.add_argument("--rejudge", type=Path, metavar="REPORT",
                        help="judge only the survivors of this earlier JSON report, in place of a sample")
    args = parser.parse_args(argv)

    build = args.build.resolve()
    build.mkdir(parents=True, exist_ok=True)
    in_place = InPlace(ROOT, build)
    left = in_place.restore_leftover()
    if left:
        print(f"put back {left}, which an interrupted run left changed", file=sys.stderr)

    per_file = {}
    originals = {}
    for source in sources_of(ROOT / args.folder):
        rel = source.relative_to(ROOT).as_posix()
        originals[rel] = source.read_bytes().decode("utf-8", "surrogateescape")
        per_file[rel] = mutants_of(rel, originals[rel])
    if args.rejudge:
        chosen = survivors_of(json.loads(args.rejudge.read_text(encoding="utf-8")), per_file, originals)
    else:
        chosen = sample(per_file, args.count, args.seed)
    if args.list:
        for m in chosen:
            print(diff_of(m, originals[m.path]))
        return 0

    signal.signal(signal.SIGTERM, _interrupted)
    signal.signal(signal.SIGHUP, _interrupted)
    configure(build)
    judges = dict(JUDGES[args.folder])
    if args.labels:
        judges["labels"] = args.labels
    if args.targets:
        judges["targets"] = args.targets.split(",")
    started = time.monotonic()
    outcome, seconds, out = judge(build, judges, args.jobs, args.time_cap * 3)
    if outcome != "survived":
        print(f"the unchanged sources do not pass ({outcome}); no sample run\n{out[-4000:]}", file=sys.stderr)
        return 2
    print(f"unchanged sources built and judged in {seconds:.0f} s", file=sys.stderr)

    results = []
    json_path = args.json or build / f"mutants-{args.folder.replace('/', '-')}{'-rejudged' if args.rejudge else ''}.json"
    try:
        for n, m in enumerate(chosen, 1):
            original = originals[m.path]
            try:
                in_place.change(m.path, original, m.apply(original))
                outcome, seconds, out = judge(build, judges, args.jobs, args.time_cap)
            finally:
                in_place.put_back()
            results.append({"path": m.path, "line": m.line, "operator": m.operator, "outcome": outcome,
                            "seconds": round(seconds, 1), "diff": diff_of(m, original)})
            print(f"[{n}/{len(chosen)}] {outcome:<13} {m.path}:{m.line} {m.operator} ({seconds:.0f} s)",
                  file=sys.stderr, flush=True)
    except KeyboardInterrupt:
        print("interrupted: the report covers the mutants run so far", file=sys.stderr)
    finally:
        total = time.monotonic() - started
        json_path.write_text(json.dumps({"folder": args.folder, "seed": args.seed, "count": args.count,
                                         "figures": figures(results), "seconds": round(total),
                                         "mutants": results}, indent=1), encoding="utf-8")
        print(report_text(args.folder, args.seed, results, total), end="")
        print(f"JSON report: {json_path}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
