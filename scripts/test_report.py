#!/usr/bin/env python3
"""What scripts/test.sh prints of a stage's log, and its closing table.

  test_report.py failures LOG    the output of each failing test in a ctest log (the tail of
                                 any other log), for the terminal
  test_report.py summary STAGES  the table of the stages run so far: STAGES holds one line a
                                 stage, "name<TAB>exit status<TAB>seconds<TAB>log"
"""

import re
import sys

# ctest's closing count: "95% tests passed, 2 tests failed out of 40".
COUNT = re.compile(r"^\d+% tests passed, (\d+) tests? failed out of (\d+)$", re.M)
# A test's result line: "12/40 Test #12: name ......***Failed    0.02 sec".
RESULT = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) \.*\s*(\*\*\*)?(\S.*?)\s+[\d.]+ sec$")
START = re.compile(r"^\s+Start\s+\d+: ")
TIDY_COUNT = re.compile(r"^(\x1b\[[0-9;]*m)*\d+ warnings? (and \d+ errors? )?generated\.$")
TAIL_LINES = 60


def ctest_counts(text):
    """(tests run, passed, skipped), or None when the log holds no ctest summary. A stage that
    ran ctest more than once (there is none today) gets the sums."""
    found = COUNT.findall(text)
    if not found:
        if "No tests were found" in text:
            return (0, 0, 0)
        return None
    failed = sum(int(f) for f, _ in found)
    total = sum(int(t) for _, t in found)
    skipped = len(re.findall(r"^\s*\d+/\d+ Test\s+#\d+: .*\*\*\*Skipped", text, re.M))
    return (total, total - failed - skipped, skipped)


def failed_tests(text):
    """[(name, result, output lines)] of every test that did not pass, in the order they ended."""
    out, current = [], None
    for line in text.splitlines():
        m = RESULT.match(line)
        if m:
            current = None
            name, marked, result = m.groups()
            if marked and not result.startswith("Skipped"):
                current = (name, result, [])
                out.append(current)
            continue
        if START.match(line) or COUNT.match(line):
            current = None
        elif current is not None:
            current[2].append(line)
    for _, _, lines in out:
        while lines and not lines[-1].strip():
            lines.pop()
    return out


def failures(text):
    """What the terminal gets of a failed stage's log."""
    if ctest_counts(text) is None:
        # Not a test run: the last lines, without the command line and the count of warnings
        # (all but the findings suppressed) that clang-tidy's driver prints for each file.
        lines = [l for l in text.splitlines()
                 if not l.startswith("clang-tidy ") and not TIDY_COUNT.match(l)]
        return "\n".join(lines[-TAIL_LINES:])
    parts = []
    for name, result, lines in failed_tests(text):
        parts.append("--- %s (%s)" % (name, result))
        parts.extend(lines)
    return "\n".join(parts) if parts else "\n".join(text.splitlines()[-TAIL_LINES:])


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def summary(stages):
    """The closing table, one row a stage and a last row of sums; within 80 columns."""
    rows, all_tests, all_passed, all_skipped, all_seconds, ok = [], 0, 0, 0, 0, True
    for line in stages.splitlines():
        if not line.strip():
            continue
        name, code, seconds, log = line.split("\t")
        counts = ctest_counts(read(log))
        result = "passed" if code == "0" else "FAILED"
        ok = ok and code == "0"
        all_seconds += int(seconds)
        if counts:
            all_tests += counts[0]
            all_passed += counts[1]
            all_skipped += counts[2]
        cells = [str(c) for c in counts] if counts else ["-", "-", "-"]
        rows.append([name[:34], result] + cells + [seconds])
    rows.append(["all stages", "passed" if ok else "FAILED", str(all_tests), str(all_passed),
                 str(all_skipped), str(all_seconds)])
    fmt = "%-34s %-7s %8s %8s %8s %8s"
    out = [fmt % ("stage", "result", "tests", "passed", "skipped", "seconds")]
    out += [fmt % tuple(r) for r in rows[:-1]]
    out.append("-" * 78)
    out.append(fmt % tuple(rows[-1]))
    return "\n".join(out)


def main(argv):
    if len(argv) != 3 or argv[1] not in ("failures", "summary"):
        sys.exit(__doc__)
    text = read(argv[2])
    print(failures(text) if argv[1] == "failures" else summary(text))


if __name__ == "__main__":
    main(sys.argv)
