#!/usr/bin/env python3
"""The daemon's log lines, as docs/api.md and the man page list them, against the source: every
"TavrinFanHelper: " text in src/ is the start of a listed line, and every listed line starts
with one of them.
Usage: log_lines_test.py SRC_DIR API_DOC MAN_PAGE"""

import os
import re
import sys
import unittest

SRC = API_PATH = MAN_PATH = None
PREFIX = "TavrinFanHelper: "

# A comment, a raw string literal, an ordinary one, or a character literal (so that a quote in
# it starts nothing).
TOKEN = re.compile(r'''
    (?P<line_comment>//[^\n]*)
  | (?P<block_comment>/\*.*?\*/)
  | R"(?P<delim>[^(\s]*)\((?P<raw>.*?)\)(?P=delim)"
  | "(?P<text>(?:[^"\\\n]|\\.)*)"
  | '(?:[^'\\\n]|\\.)+'
''', re.S | re.X)

ESCAPE = re.compile(r'\\(u[0-9a-fA-F]{4}|U[0-9a-fA-F]{8}|x[0-9a-fA-F]+|[0-7]{1,3}|.)', re.S)
SIMPLE = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", '"': '"', "'": "'", "\\": "\\", "?": "?"}


def unescape(text):
    def one(m):
        e = m.group(1)
        if e[0] in "uU":
            return chr(int(e[1:], 16))
        if e[0] == "x":
            return chr(int(e[1:], 16))
        if e[0].isdigit() and e != "0":
            return chr(int(e, 8))
        return SIMPLE.get(e, e)
    return ESCAPE.sub(one, text)


def literals(code):
    """Each string literal of the code, adjacent ones joined as the compiler joins them."""
    out, current, last_end = [], None, 0
    for m in TOKEN.finditer(code):
        between = code[last_end:m.start()]
        last_end = m.end()
        if m.group("line_comment") or m.group("block_comment"):
            continue  # a comment between two literals does not part them
        if m.group("text") is None and m.group("raw") is None:
            if current is not None:
                out.append(current)
            current = None
            continue
        piece = m.group("raw") if m.group("raw") is not None else unescape(m.group("text"))
        if current is not None and between.strip() == "":
            current += piece
        else:
            if current is not None:
                out.append(current)
            current = piece
    if current is not None:
        out.append(current)
    return out


def source_texts(src):
    """Every text from "TavrinFanHelper: " to the end of its literal, with where it stands."""
    found = {}
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h", ".mm", ".in")):
                continue
            path = os.path.join(root, name)
            with open(path, encoding="utf-8") as f:
                for lit in literals(f.read()):
                    at = lit.find(PREFIX)
                    while at >= 0:
                        text = lit[at:].split("\n")[0]
                        found.setdefault(text, os.path.relpath(path, src))
                        at = lit.find(PREFIX, at + 1)
    return found


def api_lines(text):
    """The lines of the log table in docs/api.md: its first column, in backquotes."""
    section = text[text.index("## The daemon's log"):]
    return [m.group(1) for m in re.finditer(r"^\| `(TavrinFanHelper: [^`]*)` \|", section, re.M)]


ROFF = {r"\(em": "\u2014", r"\(de": "\u00b0", r"\(aq": "'", r"\(dq": '"', r"\-": "-", r"\&": ""}


def man_lines(text):
    """The lines the man page's LOGGING section lists: each .B or .BI line of a .TP entry."""
    section = text[text.index(".SH LOGGING"):]
    section = section[:section.index("\n.SH ", 1)]
    out = []
    lines = section.splitlines()
    for before, line in zip(lines, lines[1:]):
        if before not in (".TP", ".TQ") or not re.match(r"\.BI? ", line):
            continue
        body = line.split(" ", 1)[1]
        # .BI "fixed text " placeholder: the placeholder stands in angle brackets.
        m = re.fullmatch(r'"([^"]*)"\s*(\S+)(?:\s+"([^"]*)")?', body)
        body = m.group(1) + "<" + m.group(2) + ">" + (m.group(3) or "") if m else body
        for roff, char in ROFF.items():
            body = body.replace(roff, char)
        if body.startswith(PREFIX):
            out.append(body)
    return out


class LogLines(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.texts = source_texts(SRC)
        with open(API_PATH, encoding="utf-8") as f:
            cls.api = api_lines(f.read())
        with open(MAN_PATH, encoding="utf-8") as f:
            cls.man = man_lines(f.read())

    def test_TheSourceWritesTheLinesItIsKnownFor(self):
        # A guard on the collection itself: these must be found, or the scan is broken.
        for text in ["TavrinFanHelper: heartbeat lost \u2014 reverted to Auto",
                     "TavrinFanHelper: terminating \u2014 reverted to Auto",
                     "TavrinFanHelper: hand-back before sleep failed: ",
                     "TavrinFanHelper: fans "]:
            self.assertIn(text, self.texts)
        self.assertFalse([t for t in self.texts if "thermal override" in t])

    def check(self, listed, where):
        self.assertTrue(listed, "no log lines found in " + where)
        for text, path in sorted(self.texts.items()):
            with self.subTest(source=text):
                self.assertTrue(any(line.startswith(text) for line in listed),
                                "%r (src/%s) is not listed in %s" % (text, path, where))
        for line in listed:
            with self.subTest(listed=line):
                self.assertTrue(any(line.startswith(text) for text in self.texts),
                                "%s lists %r, which the daemon never writes" % (where, line))

    def test_TheInterfaceDocumentListsEveryLineAndNoOther(self):
        self.check(self.api, "docs/api.md")

    def test_TheManPageListsEveryLineAndNoOther(self):
        self.check(self.man, "the man page")


if __name__ == "__main__":
    SRC = sys.argv.pop(1)
    API_PATH = sys.argv.pop(1)
    MAN_PATH = sys.argv.pop(1)
    unittest.main(verbosity=2)
