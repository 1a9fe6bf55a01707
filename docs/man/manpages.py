#!/usr/bin/python3
"""The manual pages and the README sections that share their source.

The pages vantor(8), vantor.conf(5) and vantor-event(1) are written in a small
subset of Markdown under docs/man/ (NAME.SECTION.md), the configuration keys
once in docs/man/keys.md. This script turns them into roff pages and writes
the README's flag lists and key table from the same text, between marker
comments, so that the two cannot drift apart.

  manpages.py pages OUTDIR          write the roff pages into OUTDIR
  manpages.py readme README.md      rewrite the generated sections of the README
  manpages.py check README.md [--keys PROG] [--vantor BIN] [--event BIN]
                                    fail when the README is out of date, when the
                                    documented keys or flags differ from those of
                                    the programs, or when man finds fault with a page

The Markdown subset: "# HEADING" (a page section), paragraphs, "- " bullets,
fenced code blocks, definition lists (a term line, then ": text", further
lines indented), inline `code`, *italic*, **bold** and [text](link), and the
line {{keys}} where the key list goes. Standard library only.
"""

import argparse
import datetime
import os
import re
import subprocess
import sys
import tempfile
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
PAGES = ["vantor.8", "vantor.conf.5", "vantor-event.1"]
REGENERATE = "python3 docs/man/manpages.py readme README.md"


# --- Source -----------------------------------------------------------------


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def strip_comments(text):
    return re.sub(r"<!--.*?-->\n*", "", text, flags=re.S)


def read_keys(path=os.path.join(HERE, "keys.md")):
    """The keys of keys.md, in order: dicts with name, type, default, meaning."""
    keys = []
    for block in re.split(r"^## ", strip_comments(read(path)), flags=re.M)[1:]:
        lines = block.strip().split("\n")
        key = {"name": lines[0].strip()}
        rest = lines[1:]
        for field in ("type", "default"):
            if not rest or not rest[0].startswith(field + ":"):
                raise ValueError(f"keys.md: {key['name']}: expected a '{field}:' line")
            key[field] = rest.pop(0)[len(field) + 1 :].strip()
        key["meaning"] = " ".join(line.strip() for line in rest if line.strip())
        if not key["meaning"]:
            raise ValueError(f"keys.md: {key['name']}: no meaning")
        keys.append(key)
    return keys


def parse_blocks(text):
    """The blocks of a page source: (kind, payload) with kind heading, para,
    bullets (a list of texts), defs (a list of (term, text)), code (lines) or
    keys."""
    lines = strip_comments(text).split("\n")
    blocks, i = [], 0

    def indented(j):
        # The lines from j that continue an item (indented), joined.
        out = []
        while j < len(lines) and lines[j].startswith("  ") and lines[j].strip():
            out.append(lines[j].strip())
            j += 1
        return out, j

    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
        elif line.startswith("# "):
            blocks.append(("heading", line[2:].strip()))
            i += 1
        elif line.startswith("```"):
            j = i + 1
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            blocks.append(("code", lines[i + 1 : j]))
            i = j + 1
        elif line.strip() == "{{keys}}":
            blocks.append(("keys", None))
            i += 1
        elif line.startswith("- "):
            items = []
            while i < len(lines) and lines[i].startswith("- "):
                more, i = indented(i + 1)
                items.append(" ".join([lines[i - 1 - len(more)][2:].strip()] + more))
            blocks.append(("bullets", items))
        elif i + 1 < len(lines) and lines[i + 1].startswith(": "):
            defs = []
            while i + 1 < len(lines) and lines[i + 1].startswith(": ") and lines[i].strip():
                term = lines[i].strip()
                more, j = indented(i + 2)
                defs.append((term, " ".join([lines[i + 1][2:].strip()] + more)))
                i = j
                while i < len(lines) and not lines[i].strip():
                    i += 1
            blocks.append(("defs", defs))
        else:
            para = []
            while i < len(lines) and lines[i].strip() and not lines[i].startswith(("# ", "```")):
                para.append(lines[i].strip())
                i += 1
            blocks.append(("para", " ".join(para)))
    return blocks


def page_source(page):
    return read(os.path.join(HERE, page + ".md"))


def section(blocks, heading):
    """The blocks under a heading, up to the next one."""
    out, inside = [], False
    for kind, payload in blocks:
        if kind == "heading":
            inside = payload == heading
        elif inside:
            out.append((kind, payload))
    return out


# --- roff -------------------------------------------------------------------

INLINE = re.compile(r"`([^`]+)`|\*\*([^*]+)\*\*|\*([^*]+)\*|\[([^\]]+)\]\([^)]*\)")


def roff_escape(text, code=False):
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\e")
        elif ch == "-" and code:
            out.append("\\-")
        elif ord(ch) > 126:
            out.append("\\[u%04X]" % ord(ch))
        else:
            out.append(ch)
    return "".join(out)


def roff_inline(text):
    """Markdown inline markup to roff: code and bold in bold, italic in italic,
    a link as its text."""
    out, pos = [], 0
    for m in INLINE.finditer(text):
        out.append(roff_escape(text[pos : m.start()]))
        code, bold, italic, link = m.groups()
        if code is not None:
            out.append("\\fB" + roff_escape(code, code=True) + "\\fR")
        elif bold is not None:
            out.append("\\fB" + roff_escape(bold) + "\\fR")
        elif italic is not None:
            out.append("\\fI" + roff_escape(italic) + "\\fR")
        else:
            out.append(roff_escape(link))
        pos = m.end()
    out.append(roff_escape(text[pos:]))
    return "".join(out)


def roff_lines(text):
    """A converted paragraph as source lines; none starts with a control
    character."""
    lines = textwrap.wrap(text, 80, break_long_words=False, break_on_hyphens=False)
    return ["\\&" + line if line[:1] in (".", "'") else line for line in lines]


def roff_keys(keys):
    out, current = [], None
    for key in keys:
        sec = key["name"].split(".")[0] if "." in key["name"] else "Top level"
        if sec != current:
            out += [".SS " + sec]
            current = sec
        out += [
            ".TP",
            "\\fB%s\\fR (%s; default: %s)"
            % (roff_escape(key["name"], True), roff_inline(key["type"]), roff_inline(key["default"])),
        ]
        out += roff_lines(roff_inline(key["meaning"]))
    return out


def roff_page(page, keys, date):
    name, sec = page.rsplit(".", 1)
    title = {"1": "User Commands", "5": "File Formats", "8": "System Administration"}[sec]
    out = [
        '.\\" Written by docs/man/manpages.py from docs/man/%s.md: edit that file.' % page,
        '.TH %s %s %s "Vantor" "%s"' % (roff_escape(name.upper(), True), sec, date, title),
        # Key names and paths are long words: no hyphenation, a ragged right edge.
        ".nh",
        ".ad l",
    ]
    heading = None
    for kind, payload in parse_blocks(page_source(page)):
        if kind == "heading":
            heading = payload
            out.append(".SH " + payload.upper())
        elif kind == "para" and heading == "NAME":
            # lexgrog reads "name \- description".
            names, _, what = payload.partition(" - ")
            out.append(roff_escape(names, True) + " \\- " + roff_escape(what))
        elif kind == "para":
            out += [".PP"] + roff_lines(roff_inline(payload))
        elif kind == "bullets":
            for item in payload:
                out += [".IP \\(bu 2"] + roff_lines(roff_inline(item))
        elif kind == "defs":
            for term, text in payload:
                out += [".TP", roff_inline(term)] + roff_lines(roff_inline(text))
        elif kind == "code":
            out += [".PP", ".RS 4", ".nf"]
            out += ["\\&" + roff_escape(line, code=True) for line in payload]
            out += [".fi", ".RE"]
        elif kind == "keys":
            out += roff_keys(keys)
    return "\n".join(out) + "\n"


def page_date():
    # Reproducible: the date of the source, as dpkg-buildpackage sets it.
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    when = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch else None
    return (when or datetime.datetime.now(datetime.timezone.utc)).strftime("%Y-%m-%d")


def write_pages(outdir):
    keys = read_keys()
    os.makedirs(outdir, exist_ok=True)
    date = page_date()
    for page in PAGES:
        text = roff_page(page, keys, date)
        path = os.path.join(outdir, page)
        if not os.path.exists(path) or read(path) != text:
            write(path, text)


# --- README -----------------------------------------------------------------


def md_cell(text):
    return text.replace("|", "\\|")


def readme_options(page):
    rows = ["| Flag | Meaning |", "|---|---|"]
    for kind, payload in section(parse_blocks(page_source(page)), "OPTIONS"):
        if kind == "defs":
            rows += ["| %s | %s |" % (md_cell(term), md_cell(text)) for term, text in payload]
    return rows


def readme_keys():
    rows = ["| Section | Key | Type | Default | Meaning |", "|---|---|---|---|---|"]
    for key in read_keys():
        sec, _, name = key["name"].rpartition(".")
        rows.append(
            "| %s | `%s` | %s | %s | %s |"
            % ("`%s`" % sec if sec else "(top level)", name, md_cell(key["type"]),
               md_cell(key["default"]), md_cell(key["meaning"]))
        )
    return rows


# Each generated README section: its name and what writes it.
README_SECTIONS = {
    "vantor flags": ("docs/man/vantor.8.md", lambda: readme_options("vantor.8")),
    "configuration keys": ("docs/man/keys.md", readme_keys),
    "vantor-event flags": ("docs/man/vantor-event.1.md", lambda: readme_options("vantor-event.1")),
}


def begin_marker(name, source):
    return "<!-- generated: %s, from %s by %s -->" % (name, source, REGENERATE)


def end_marker(name):
    return "<!-- end generated: %s -->" % name


def render_readme(text):
    """The README with every generated section written again. Errors: a
    section whose markers are missing."""
    for name, (source, rows) in README_SECTIONS.items():
        begin = re.compile(r"^<!-- generated: %s,.*-->$" % re.escape(name), re.M)
        end = re.compile(r"^%s$" % re.escape(end_marker(name)), re.M)
        b, e = begin.search(text), end.search(text)
        if not b or not e or e.start() < b.end():
            raise ValueError("README.md has no markers for the generated section '%s'" % name)
        body = "\n".join([begin_marker(name, source), ""] + rows() + ["", end_marker(name)])
        text = text[: b.start()] + body + text[e.end() :]
    return text


# --- Checks -----------------------------------------------------------------


def documented_flags(page):
    flags = set()
    for kind, payload in section(parse_blocks(page_source(page)), "OPTIONS"):
        if kind == "defs":
            for term, _ in payload:
                flags.update(re.findall(r"`(-\w+)", term))
    return flags - {"-h", "-help"}


def usage_flags(binary, pattern):
    run = subprocess.run([binary, "-help"], capture_output=True, text=True)
    return set(re.findall(pattern, run.stdout + run.stderr, flags=re.M))


def compare(what, documented, actual, source):
    problems = []
    for k in sorted(actual - documented):
        problems.append("%s %s is not documented in %s" % (what, k, source))
    for k in sorted(documented - actual):
        problems.append("%s %s is documented in %s but does not exist" % (what, k, source))
    return problems


def man_problems(pagedir):
    """What man and lexgrog say about the written pages."""
    problems = []
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8", MAN_KEEP_FORMATTING="")
    for page in PAGES:
        path = os.path.join(pagedir, page)
        run = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", path],
                             capture_output=True, text=True, env=env)
        if run.returncode != 0 or run.stderr.strip():
            problems.append("man -l %s: %s" % (page, run.stderr.strip() or "failed"))
        run = subprocess.run(["lexgrog", path], capture_output=True, text=True, env=env)
        if run.returncode != 0 or ": parse failed" in run.stdout:
            problems.append("lexgrog %s: %s" % (page, (run.stdout + run.stderr).strip()))
    return problems


def check(args):
    problems = []
    text = read(args.readme)
    if render_readme(text) != text:
        problems.append("%s is out of date with docs/man: run %s" % (args.readme, REGENERATE))
    keys = [k["name"] for k in read_keys()]
    for k in sorted({k for k in keys if keys.count(k) > 1}):
        problems.append("key %s is documented twice in docs/man/keys.md" % k)
    if args.keys:
        loader = subprocess.run([args.keys], capture_output=True, text=True, check=True)
        problems += compare("key", set(keys), set(loader.stdout.split()), "docs/man/keys.md")
    if args.vantor:
        actual = usage_flags(args.vantor, r"^  (-\w+)")
        problems += compare("flag", documented_flags("vantor.8"), actual, "docs/man/vantor.8.md")
    if args.event:
        actual = usage_flags(args.event, r"\[(-\w+)")
        problems += compare("flag", documented_flags("vantor-event.1"), actual,
                            "docs/man/vantor-event.1.md")
    with tempfile.TemporaryDirectory() as tmp:
        write_pages(tmp)
        problems += man_problems(tmp)
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="cmd", required=True)
    sub.add_parser("pages").add_argument("outdir")
    sub.add_parser("readme").add_argument("readme")
    c = sub.add_parser("check")
    c.add_argument("readme")
    c.add_argument("--keys", help="program printing the loader's keys, one a line")
    c.add_argument("--vantor", help="the vantor binary (its -help lists the flags)")
    c.add_argument("--event", help="the vantor-event binary")
    args = parser.parse_args()
    if args.cmd == "pages":
        write_pages(args.outdir)
        return 0
    if args.cmd == "readme":
        text = read(args.readme)
        new = render_readme(text)
        if new != text:
            write(args.readme, new)
        return 0
    return check(args)


if __name__ == "__main__":
    sys.exit(main())
