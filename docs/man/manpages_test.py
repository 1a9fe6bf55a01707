"""Cases of the page and README generator (manpages.py)."""

import os
import tempfile
import unittest

import manpages


class RoffTest(unittest.TestCase):
    def test_inline(self):
        cases = [
            ("plain text", "plain text"),
            ("`-conf` path", "\\fB\\-conf\\fR path"),
            ("a *FILE* and **bold**", "a \\fIFILE\\fR and \\fBbold\\fR"),
            ("see [Database](#database)", "see Database"),
            ("`C:\\dir`", "\\fBC:\\edir\\fR"),
            ("(100 − this) ±20 %", "(100 \\[u2212] this) \\[u00B1]20 %"),
            ("well-known", "well-known"),  # a hyphen in prose stays a hyphen
        ]
        for md, want in cases:
            with self.subTest(md=md):
                self.assertEqual(manpages.roff_inline(md), want)

    def test_no_line_starts_with_a_control_character(self):
        text = "x " * 39 + ".hidden request and 'quoted words " + "y " * 40
        for line in manpages.roff_lines(text):
            self.assertNotIn(line[:1], (".", "'"), line)

    def test_blocks(self):
        src = (
            "<!-- a comment -->\n# OPTIONS\n\nIntro\nsecond line.\n\n"
            "`-a`\n: first\n  continued\n\n`-b`\n: second\n\n"
            "- one\n  more\n- two\n\n```\n-x .y\n```\n{{keys}}\n"
        )
        self.assertEqual(
            manpages.parse_blocks(src),
            [
                ("heading", "OPTIONS"),
                ("para", "Intro second line."),
                ("defs", [("`-a`", "first continued"), ("`-b`", "second")]),
                ("bullets", ["one more", "two"]),
                ("code", ["-x .y"]),
                ("keys", None),
            ],
        )


class KeysTest(unittest.TestCase):
    def read(self, text):
        with tempfile.NamedTemporaryFile("w", suffix=".md", delete=False) as f:
            f.write(text)
        self.addCleanup(os.unlink, f.name)
        return manpages.read_keys(f.name)

    def test_read(self):
        keys = self.read("<!-- x -->\n## A.B\ntype: text\ndefault: empty\nwhat it\nmeans\n\n"
                         "## Top\ntype: integer\ndefault: 0\nmeaning\n")
        self.assertEqual(keys, [
            {"name": "A.B", "type": "text", "default": "empty", "meaning": "what it means"},
            {"name": "Top", "type": "integer", "default": "0", "meaning": "meaning"},
        ])

    def test_malformed(self):
        for text in ("## A.B\ndefault: 0\nmeaning\n", "## A.B\ntype: text\nmeaning\n",
                     "## A.B\ntype: text\ndefault: 0\n"):
            with self.subTest(text=text), self.assertRaisesRegex(ValueError, "A.B"):
                self.read(text)

    def test_compare_names_both_ways(self):
        self.assertEqual(
            manpages.compare("key", {"A.B", "A.Gone"}, {"A.B", "A.New"}, "keys.md"),
            ["key A.New is not documented in keys.md",
             "key A.Gone is documented in keys.md but does not exist"])


class ReadmeTest(unittest.TestCase):
    def test_sections_are_rewritten_in_place(self):
        text = "".join(
            "before %s\n<!-- generated: %s, stale -->\nold rows\n<!-- end generated: %s -->\n"
            % (name, name, name) for name in manpages.README_SECTIONS)
        new = manpages.render_readme(text)
        self.assertNotIn("old rows", new)
        self.assertIn("| `App` | `Addr` |", new)
        self.assertIn("| `-check` |", new)
        self.assertIn("| `-exchange NAME` |", new)
        for name in manpages.README_SECTIONS:
            self.assertIn("before %s\n" % name, new)
        self.assertEqual(manpages.render_readme(new), new)

    def test_missing_markers(self):
        with self.assertRaisesRegex(ValueError, "no markers"):
            manpages.render_readme("no sections here\n")


if __name__ == "__main__":
    unittest.main()
