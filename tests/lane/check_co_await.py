#!/usr/bin/python3
"""Refuses what g++ 12 destroys twice in a statement that holds a co_await.

g++ 12 runs the destructors of what a co_await's full-expression aggregate-initialises twice: a
braced struct (`flow(Req{...})`, `flow({...})`, designated, or `flow(Req(...))` with parentheses),
a lambda's copied captures, the members built so far of a braced initialiser that holds the
co_await. The compiler says nothing, and short strings hide it (they stay in the string's own
buffer). So in a statement with a co_await this check refuses every braced initialiser, every
`Name(...)` of a struct of the sources that declares no constructor, and every capture that is
not by reference or `this`: name the value in a statement of its own first, capture the flow's
values by reference (the flow's frame outlives the work). Lambda bodies are their own statements.

    check_co_await.py DIR...             checks the .cpp/.hpp files under each DIR
    check_co_await.py --cases FILE       the file's findings must be exactly its lines marked
                                         `// refused`
"""

import pathlib
import re
import sys

TOKEN = re.compile(r"[A-Za-z_]\w*|\d[\w.']*|->|::|\S")
BLOCK_AFTER = {"else", "do", "try", "mutable", "noexcept", "const", "override", "final", "volatile"}
TYPE_HEAD = {"struct", "class", "union", "enum", "namespace"}
TYPE_TOKENS = {"::", "<", ">", ",", "*", "&", "const"}


def strip(text):
    """The source without comments, literals' contents and preprocessor lines; lines kept."""
    out, i, n = [], 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            while i < n and (text[i] != "\n" or text[i - 1] == "\\"):
                out.append("\n" if text[i] == "\n" else " ")
                i += 1
            continue
        if c == "\n":
            line_start = True
            out.append(c)
            i += 1
            continue
        if not c.isspace():
            line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
            continue
        raw = re.match(r'R"([^(\s]*)\(', text[i:i + 20]) if c == "R" and (i == 0 or not text[i - 1].isalnum()) else None
        if raw:
            end = text.find(")" + raw.group(1) + '"', i)
            end = n if end < 0 else end + len(raw.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:end]))
            i = end
            continue
        if c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (j - i - 1) + c)
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


def tokens(text):
    for number, line in enumerate(strip(text).split("\n"), 1):
        for m in TOKEN.finditer(line):
            yield m.group(0), number


class Statement:
    def __init__(self):
        self.awaits = False
        self.refused = []  # (line, what) found before we know whether it awaits
        self.toks = []  # its own tokens (not its lambdas' bodies)
        self.parens = []  # open ( and [: the token before each
        self.last_params_of_lambda = False  # the last ) closed a lambda's parameters


def aggregates(texts):
    """The structs of the sources that declare no constructor: `Name(...)` builds one as `Name{...}`."""
    names = set()
    for text in texts:
        code = strip(text)
        for m in re.finditer(r"\bstruct\s+(\w+)\s*(?:final\s*)?(?::[^{;]*)?\{", code):
            depth, j = 1, m.end()
            while j < len(code) and depth:
                depth += {"{": 1, "}": -1}.get(code[j], 0)
                j += 1
            if not re.search(r"(?<![\w~])%s\s*\(" % m.group(1), code[m.end():j]):
                names.add(m.group(1))
    return names


def findings(text, aggregate_names=frozenset()):
    found = []
    frames = [("block", Statement())]  # (kind, statement); init frames share their statement

    def stmt():
        for kind, s in reversed(frames):
            if kind != "init":
                return s
        raise AssertionError

    def end(s):
        if s.awaits:
            found.extend(s.refused)

    def fresh():
        kind, _ = frames[-1]
        frames[-1] = (kind, Statement())

    toks = list(tokens(text))
    i = 0
    while i < len(toks):
        t, line = toks[i]
        s = stmt()
        p = s.toks[-1] if s.toks else ";"
        if t == "co_await":
            s.awaits = True
        elif t == "[" and i + 1 < len(toks) and toks[i + 1][0] == "[":
            # an attribute: skipped whole
            depth = 0
            while i < len(toks):
                depth += {"[": 1, "]": -1}.get(toks[i][0], 0)
                i += 1
                if depth == 0:
                    break
            continue
        elif t == "[" and not (re.match(r"\w", p) and p not in ("return", "co_await", "co_return")) and p not in (")", "]", ">"):
            # a lambda's captures
            j, depth, capture = i + 1, 0, []
            captures = []
            while j < len(toks):
                c = toks[j][0]
                if c in "([{":
                    depth += 1
                elif c in ")]}":
                    if depth == 0:
                        break
                    depth -= 1
                if c == "," and depth == 0:
                    captures.append(capture)
                    capture = []
                else:
                    capture.append(c)
                j += 1
            captures.append(capture)
            for capture in captures:
                if capture and capture[0] != "&" and capture != ["this"]:
                    s.refused.append((line, "lambda copies `%s` (capture by reference)" % " ".join(capture)))
        if t == "(" and p in aggregate_names and (len(s.toks) < 2 or s.toks[-2] not in (".", "->")):
            s.refused.append((line, "`%s(...)` builds the aggregate as braces do (name the value first)" % p))
        if t in ("(", "["):
            s.parens.append(p)
        elif t in (")", "]") and s.parens:
            opened_after = s.parens.pop()
            if t == ")":
                s.last_params_of_lambda = opened_after == "]"
        if t == "{":
            kind = frames[-1][0]
            trailing = False
            if p == ">" or re.match(r"\w", p):
                k = len(s.toks) - 1
                while k >= 0 and (s.toks[k] in TYPE_TOKENS or re.match(r"\w", s.toks[k])):
                    k -= 1
                trailing = k >= 0 and s.toks[k] == "->"
            lambda_body = p == "]" or (p == ")" and s.last_params_of_lambda) or (
                (p in (")", "mutable", "noexcept") or trailing) and (s.parens or kind == "init"))
            if lambda_body:
                s.toks.append(t)
                frames.append(("lambda", Statement()))
            elif kind == "init" or not (
                p in (")", ";", "{", "}", ":") or p in BLOCK_AFTER or trailing or TYPE_HEAD & set(s.toks)
            ):
                s.toks.append(t)
                s.refused.append((line, "braced initialiser (name the value first)"))
                frames.append(("init", s))
            else:
                end(s)
                frames.append(("block", Statement()))
            i += 1
            continue
        if t == "}":
            kind, inner = frames.pop() if len(frames) > 1 else frames[-1]
            if kind != "init":
                end(inner)
            if kind == "block":
                fresh()
            else:
                stmt().toks.append(t)
            i += 1
            continue
        s.toks.append(t)
        if t == ";" and not s.parens and frames[-1][0] != "init":
            end(s)
            fresh()
        i += 1
    end(stmt())
    return sorted(set(found))


def check_dirs(dirs):
    bad = 0
    paths = [p for d in dirs for p in sorted(pathlib.Path(d).rglob("*")) if p.suffix in (".cpp", ".hpp", ".h", ".cc")]
    texts = {p: p.read_text(encoding="utf-8", errors="replace") for p in paths}
    names = aggregates(texts.values())
    for path in paths:
        for line, what in findings(texts[path], names):
            print("%s:%d: in a statement with co_await: %s" % (path, line, what))
            bad += 1
    if bad:
        print("g++ 12 destroys these twice; see tests/lane/CoAwaitTemporariesTest.cpp")
    return 1 if bad else 0


def check_cases(path):
    text = pathlib.Path(path).read_text(encoding="utf-8")
    marked = {n for n, l in enumerate(text.split("\n"), 1) if "// refused" in l}
    got = {line for line, _ in findings(text, aggregates([text]))}
    for line in sorted(marked - got):
        print("%s:%d: not refused" % (path, line))
    for line in sorted(got - marked):
        print("%s:%d: refused, but safe" % (path, line))
    return 0 if marked == got else 1


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--cases":
        sys.exit(check_cases(sys.argv[2]))
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(check_dirs(sys.argv[1:]))
