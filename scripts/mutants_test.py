#!/usr/bin/env python3
"""The mutation tool's own tests: where it finds code, what each operator
writes, that a sample is repeatable and spread over files, and that a
changed file always comes back."""

import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import mutants  # noqa: E402


def code_of(text: str) -> str:
    mask = mutants.code_mask(text)
    return "".join(c if code or c == "\n" else "_" for c, code in zip(text, mask))


def rewrites(operator, text: str) -> list[str]:
    mask = mutants.code_mask(text)
    return [text[:start] + new + text[end:] for start, end, new, _ in operator(text, mask)]


class CodeMaskTest(unittest.TestCase):
    def test_only_code_is_code(self):
        cases = [
            ("line comment", "a == b; // x == y\nc;", "a == b; _________\nc;"),
            ("block comment", "a /* == */ b", "a ________ b"),
            ("string with an escaped quote", 'f("a \\" == b") == 1', 'f(___________) == 1'),
            ("char literal", "c == '\\'' && d", "c == ____ && d"),
            ("raw string", 'R"x(a == ")" b)x" == 1', '_________________ == 1'),
            ("digit separator is no char literal", "n = 100'000 == m;", "n = 100'000 == m;"),
            ("directive with a continuation", "#define A(x) \\\n  x == 1\nb == c", "______________\n________\nb == c"),
            ("indented directive", "  #if X == 1\nb", "  __________\nb"),
            ("Windows half of an #ifdef", "#ifdef _WIN32\na == b;\n#else\nc == d;\n#endif\n",
             "_____________\n_______\n_____\nc == d;\n______\n"),
            ("Windows half of an #ifndef", "#ifndef _WIN32\na == b;\n#else\nc == d;\n#endif\n",
             "______________\na == b;\n_____\n_______\n______\n"),
            ("other conditions stay code", "#if FOO\na == b;\n#endif\n", "_______\na == b;\n______\n"),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(code_of(text), expected)


class OperatorTest(unittest.TestCase):
    def test_each_operator_rewrites_code_only(self):
        cases = [
            (mutants.eq_ne, 'if (a == b && c != d) f("a == b");',
             ['if (a != b && c != d) f("a == b");', 'if (a == b && c == d) f("a == b");']),
            (mutants.lt_le, "x = a < b; y = c >= d; std::vector<int> v; s << 1;",
             ["x = a <= b; y = c >= d; std::vector<int> v; s << 1;",
              "x = a < b; y = c > d; std::vector<int> v; s << 1;"]),
            (mutants.and_or, "a && b || c; f(T&& x); // a && b",
             ["a || b || c; f(T&& x); // a && b", "a && b && c; f(T&& x); // a && b"]),
            (mutants.true_false, "bool t = true, f = false; // true\nbool truest;",
             ["bool t = false, f = false; // true\nbool truest;",
              "bool t = true, f = true; // true\nbool truest;"]),
            (mutants.int_literal, "f(0, 1, 41, 100'000, 2u, 0x10, 0644, 1.5, x2); // 7",
             ["f(1, 1, 41, 100'000, 2u, 0x10, 0644, 1.5, x2); // 7",
              "f(0, 0, 41, 100'000, 2u, 0x10, 0644, 1.5, x2); // 7",
              "f(0, 1, 42, 100'000, 2u, 0x10, 0644, 1.5, x2); // 7",
              "f(0, 1, 41, 100001, 2u, 0x10, 0644, 1.5, x2); // 7",
              "f(0, 1, 41, 100'000, 3u, 0x10, 0644, 1.5, x2); // 7"]),
            (mutants.negate_condition,
             "if (a) b();\nwhile (f(x)) g();\nif (int n = 1; n) h();\nif (auto p = q) r();",
             ["if (!(a)) b();\nwhile (f(x)) g();\nif (int n = 1; n) h();\nif (auto p = q) r();",
              "if (a) b();\nwhile (!(f(x))) g();\nif (int n = 1; n) h();\nif (auto p = q) r();"]),
            (mutants.delete_call,
             "void f() {\n  g(1, h(2));\n  x.y->z();\n  return k();\n  int v = m();\n  if (c)\n    n();\n  a(b)\n    .c();\n}",
             ["void f() {\n  ;\n  x.y->z();\n  return k();\n  int v = m();\n  if (c)\n    n();\n  a(b)\n    .c();\n}",
              "void f() {\n  g(1, h(2));\n  ;\n  return k();\n  int v = m();\n  if (c)\n    n();\n  a(b)\n    .c();\n}"]),
            (mutants.swap_arguments,
             "f(a, g(b, c)); h(x, x); void k(int a, int b); m(std::map<int, int>{}, 2); p(1, 2, 3); s(\"a\", t);",
             ["f(g(b, c), a); h(x, x); void k(int a, int b); m(std::map<int, int>{}, 2); p(1, 2, 3); s(\"a\", t);",
              "f(a, g(c, b)); h(x, x); void k(int a, int b); m(std::map<int, int>{}, 2); p(1, 2, 3); s(\"a\", t);",
              "f(a, g(b, c)); h(x, x); void k(int a, int b); m(std::map<int, int>{}, 2); p(1, 2, 3); s(t, \"a\");"]),
        ]
        for operator, text, expected in cases:
            with self.subTest(operator.__name__ if hasattr(operator, "__name__") else text):
                self.assertEqual(rewrites(operator, text), expected)

    def test_mutants_carry_their_line_and_diff(self):
        text = "int a;\n// b == c\nbool d = e == f;\n"
        found = [m for m in mutants.mutants_of("x.cpp", text) if m.operator == "eq_ne"]
        self.assertEqual([(m.line, m.apply(text)) for m in found], [(3, "int a;\n// b == c\nbool d = e != f;\n")])
        self.assertIn("-bool d = e == f;\n+bool d = e != f;", mutants.diff_of(found[0], text))


class SampleTest(unittest.TestCase):
    def pools(self):
        def make(path, n):
            return [mutants.Mutant(path, i, i + 1, "x", "eq_ne", i) for i in range(n)]
        return {"big.cpp": make("big.cpp", 200), "small.cpp": make("small.cpp", 3), "mid.cpp": make("mid.cpp", 20)}

    def test_same_seed_same_sample_other_seed_other_sample(self):
        first = mutants.sample(self.pools(), 12, seed=5)
        self.assertEqual(first, mutants.sample(self.pools(), 12, seed=5))
        self.assertNotEqual(first, mutants.sample(self.pools(), 12, seed=6))
        self.assertEqual(len(set(first)), 12)

    def test_every_file_gets_its_turn_until_it_runs_dry(self):
        counts = {}
        for m in mutants.sample(self.pools(), 12, seed=5):
            counts[m.path] = counts.get(m.path, 0) + 1
        self.assertEqual(counts["small.cpp"], 3)
        self.assertLessEqual(abs(counts["mid.cpp"] - counts["big.cpp"]), 1)
        everything = mutants.sample(self.pools(), 1000, seed=5)
        self.assertEqual(len(everything), 223)


class RejudgeTest(unittest.TestCase):
    def test_survivors_are_found_again_after_the_file_moved(self):
        before = "int f(int a) {\n  return a == 1;\n}\nbool g() { return true; }\n"
        old = {m.key(): m for m in mutants.mutants_of("x.cpp", before)}
        eq = next(m for m in old.values() if m.operator == "eq_ne")
        one = next(m for m in old.values() if m.operator == "int_literal")
        report = {"mutants": [
            {"path": "x.cpp", "line": eq.line, "operator": "eq_ne", "outcome": "survived",
             "diff": mutants.diff_of(eq, before)},
            {"path": "x.cpp", "line": one.line, "operator": "int_literal", "outcome": "killed",
             "diff": mutants.diff_of(one, before)},
            {"path": "x.cpp", "line": 4, "operator": "true_false", "outcome": "survived",
             "diff": mutants.diff_of(next(m for m in old.values() if m.operator == "true_false"), before)},
        ]}
        # Lines added above move every offset; g's body changed, so its mutant is gone.
        after = "// new\n\nint f(int a) {\n  return a == 1;\n}\nbool g() { return false; }\n"
        found, gone = mutants.survivors_again(report, {"x.cpp": mutants.mutants_of("x.cpp", after)},
                                              {"x.cpp": after})
        self.assertEqual([(m.operator, m.line, m.apply(after)) for m in found],
                         [("eq_ne", 4, after.replace("a == 1", "a != 1"))])
        self.assertEqual(gone, ["x.cpp:4"])


class InPlaceTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = Path(self.folder.name)
        (self.root / "build").mkdir()
        self.source = self.root / "a.cpp"
        self.source.write_bytes(b"int a = 1;\n\xff\n")  # not UTF-8: kept byte for byte
        self.original = self.source.read_bytes().decode("utf-8", "surrogateescape")
        self.in_place = mutants.InPlace(self.root, self.root / "build")

    def tearDown(self):
        self.folder.cleanup()

    def test_put_back_after_a_failure(self):
        with self.assertRaises(RuntimeError):
            try:
                self.in_place.change("a.cpp", self.original, "int a = 2;\n")
                self.assertEqual(self.source.read_text(), "int a = 2;\n")
                raise RuntimeError("the build crashed")
            finally:
                self.in_place.put_back()
        self.assertEqual(self.source.read_bytes(), b"int a = 1;\n\xff\n")
        self.assertFalse((self.root / "build" / mutants.BACKUP_NAME).exists())

    def test_a_killed_run_is_undone_by_the_next(self):
        self.in_place.change("a.cpp", self.original, "int a = 2;\n")
        # The process died here: a new run starts with a new holder.
        self.assertEqual(mutants.InPlace(self.root, self.root / "build").restore_leftover(), "a.cpp")
        self.assertEqual(self.source.read_bytes(), b"int a = 1;\n\xff\n")
        self.assertIsNone(mutants.InPlace(self.root, self.root / "build").restore_leftover())


if __name__ == "__main__":
    unittest.main()
