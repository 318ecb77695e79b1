#!/usr/bin/env python3
"""The complexity check: newer C++ is measured as pmccabe would measure its older spelling, and
the check fails on a function over the limit, on a file it cannot measure, and not on a function
of the allow-list."""

import os
import re
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check-complexity.sh")

# Each of these makes bare pmccabe stop or skip functions without a word.
MEASURED = [
    ("nested namespace",
     "namespace a::b {\nint f(int x) { if (x) return 1; return 0; }\n}  // namespace a::b\n",
     {"a::b::f": 2}),
    ("qualifiers after the parameters",
     "namespace n {\n"
     "struct B { virtual int f(int x) noexcept = 0; };\n"
     "struct D final : B {\n"
     "  int f(int x) noexcept override { return x > 0 && x < 9 ? 1 : 0; }\n"
     "  auto g() && -> int { return 1; }\n"
     "  template <typename T>\n"
     "  void h(T t) requires(sizeof(T) > 1) { if (t) t = 0; }\n"
     "};\n"
     "}  // namespace n\n",
     {"n::D::f": 3, "n::D::g": 1, "n::D::h": 2}),
    ("literals that look like code",
     "namespace n {\n"
     "const char* k = R\"x(if (a && \"b\") { ? )x\";\n"
     "int f(int x) { return x > 1'000 ? '{' : '}'; }\n"
     "const char* s = \"} || {\";\n"
     "}  // namespace n\n",
     {"n::f": 2}),
    ("braces in an initializer list",
     "namespace n {\n"
     "struct S {\n"
     "  S(int a) : a_{a}, b_(a) { if (a) b_ = 1; }\n"
     "  int a_, b_;\n"
     "};\n"
     "}  // namespace n\n",
     {"n::S::S": 2}),
    ("nested class defined apart, local enum class",
     "namespace n {\n"
     "struct Outer::Inner {\n"
     "  int f(int x) {\n"
     "    enum class E { A, B } e = x ? E::A : E::B;\n"
     "    return e == E::A;\n"
     "  }\n"
     "};\n"
     "}  // namespace n\n",
     {"n::Outer::Inner::f": 2}),
    ("attributes",
     "[[nodiscard]] int f(int x) noexcept {\n"
     "  if (x) [[likely]] return 1;\n"
     "  return 0;\n"
     "}\n",
     {"f": 2}),
]


def branches(n):
    """A function of complexity n."""
    body = "".join(f"  if (x == {i}) return {i};\n" for i in range(1, n))
    return f"int f(int x) {{\n{body}  return 0;\n}}\n"


class ComplexityCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def write(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def check(self, *files, allow=None):
        env = dict(os.environ)
        env["COMPLEXITY_ALLOW"] = allow or os.path.join(self.dir.name, "none.txt")
        return subprocess.run(["bash", CHECK, "--all", *files], capture_output=True, text=True,
                              env=env, check=False)

    def test_newer_syntax_is_measured(self):
        for what, text, expected in MEASURED:
            with self.subTest(what):
                r = self.check(self.write("case.cpp", text))
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                found = {m[2]: int(m[1])
                         for m in re.finditer(r"^(\d+)\t.*?\(\d+\): (.*)$", r.stdout, re.M)}
                self.assertEqual(found, expected, r.stdout)

    def test_limit(self):
        ok = self.check(self.write("ok.cpp", branches(30)))
        self.assertEqual(ok.returncode, 0, ok.stdout)
        over = self.check(self.write("over.cpp", branches(31)))
        self.assertEqual(over.returncode, 1)
        self.assertRegex(over.stdout, r"over 30.*\n  31  .*over\.cpp\(1\): f")

    def test_allow_list(self):
        path = self.write("over.cpp", branches(31))
        allow = self.write("allow.txt", f"# why\n{path}:f  # being split elsewhere\n")
        r = self.check(path, allow=allow)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("Over 30 for now", r.stdout)

    def test_a_file_that_cannot_be_measured_fails(self):
        # Braces that only the preprocessor balances.
        path = self.write("macro.cpp", "#define OPEN {\nvoid f(int x) OPEN if (x) x = 0; }\n")
        r = self.check(path)
        self.assertEqual(r.returncode, 1)
        self.assertIn("could not measure", r.stdout)
        self.assertIn("macro.cpp", r.stdout)


if __name__ == "__main__":
    unittest.main()
