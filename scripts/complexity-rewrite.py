#!/usr/bin/env python3
"""Rewrites a C++20 file into the older C++ that pmccabe parses, keeping every line where it was.

pmccabe reads C and C++98. It stumbles on newer syntax and then either stops with "too many }'s"
or, worse, measures nothing of a file and says nothing. This rewrite removes or spells out that
syntax without touching what pmccabe counts (if, for, while, switch, case, &&, ||, ?):

  * comments go; string literals (raw ones too) become "" and character literals 'c', so that
    their contents are never read as code; digit separators (1'000) go;
  * attributes ([[nodiscard]]) go, and so does the class of `enum class`;
  * `namespace a::b {` becomes `namespace a { namespace b {`, closed as often at its brace, and
    `struct A::B {` likewise `struct A { struct B {`;
  * at namespace and class level, what may follow a parameter list goes: noexcept(...),
    override, final, & and && qualifiers, a trailing return type (-> T) and a requires clause;
    `class C final` loses its final;
  * braces around a member's initial value in a constructor's initializer list become
    parentheses.

Usage: complexity-rewrite.py IN OUT
Writes the rewritten copy to OUT and prints the line of the `{` of each function body found at
namespace or class level, one a line, for the caller to check that pmccabe measured them all.
"""

import re
import sys

IDENT = re.compile(r"[A-Za-z_][A-Za-z_0-9]*")
NUMBER = re.compile(r"\.?[0-9](?:[0-9A-Za-z_.]|'(?=[0-9A-Za-z])|[eEpP][+-])*")
RAW_PREFIX = re.compile(r"(?:u8|u|U|L)?R\"([^()\\ \t\n]{0,16})\(")
STRING_PREFIX = re.compile(r"(?:u8|u|U|L)?\"")
CHAR_PREFIX = re.compile(r"(?:u8|u|U|L)?'")
PUNCT3 = ("<=>", "...", "->*", "<<=", ">>=")
PUNCT2 = ("::", "->", "&&", "||", "==", "!=", "<=", ">=", "++", "--", "+=", "-=", "*=", "/=",
          "%=", "&=", "|=", "^=", "<<", ".*")


class Unbalanced(Exception):
    """The braces do not pair up: the preprocessor would have to pair them."""


class Tok:
    __slots__ = ("kind", "text")

    def __init__(self, kind, text):
        self.kind = kind  # "ws", "id", "num", "str", "chr", "pp", "p"
        self.text = text


def blank(text):
    """The same lines with nothing on them."""
    return "\n" * text.count("\n")


def lex(src):
    toks = []
    i, n = 0, len(src)
    line_start = True
    while i < n:
        c = src[i]
        if c in " \t\r\f\v\n" or src.startswith("\\\n", i):
            j = i
            while j < n and (src[j] in " \t\r\f\v\n" or src.startswith("\\\n", j)):
                if src[j] == "\n":
                    line_start = True
                j += 2 if src[j] == "\\" else 1
            toks.append(Tok("ws", src[i:j]))
            i = j
            continue
        if src.startswith("//", i):
            j = i
            while j < n and src[j] != "\n":
                j += 2 if src.startswith("\\\n", j) else 1
            toks.append(Tok("ws", blank(src[i:j]) + " "))
            i = j
            continue
        if src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            toks.append(Tok("ws", blank(src[i:j]) + " "))
            i = j
            continue
        if c == "#" and line_start:
            # A directive up to its unescaped end of line; comments in it go.
            j, text = i, []
            while j < n and src[j] != "\n":
                if src.startswith("\\\n", j):
                    text.append("\\\n")
                    j += 2
                elif src.startswith("//", j):
                    while j < n and src[j] != "\n":
                        j += 2 if src.startswith("\\\n", j) else 1
                elif src.startswith("/*", j):
                    k = src.find("*/", j + 2)
                    k = n if k < 0 else k + 2
                    text.append(" " + blank(src[j:k]))
                    j = k
                else:
                    text.append(src[j])
                    j += 1
            toks.append(Tok("pp", "".join(text)))
            i = j
            continue
        line_start = False
        m = RAW_PREFIX.match(src, i)
        if m:
            end = ")" + m.group(1) + '"'
            j = src.find(end, m.end())
            j = n if j < 0 else j + len(end)
            toks.append(Tok("str", '""' + blank(src[i:j])))
            i = j
            continue
        m = STRING_PREFIX.match(src, i) or CHAR_PREFIX.match(src, i)
        if m:
            quote = src[m.end() - 1]
            j = m.end()
            while j < n and src[j] != quote and src[j] != "\n":
                j += 2 if src[j] == "\\" else 1
            j = min(j + 1, n)
            toks.append(Tok("str", '""') if quote == '"' else Tok("chr", "'c'"))
            i = j
            continue
        m = IDENT.match(src, i)
        if m:
            toks.append(Tok("id", m.group()))
            i = m.end()
            continue
        m = NUMBER.match(src, i)
        if m:
            toks.append(Tok("num", m.group().replace("'", "")))
            i = m.end()
            continue
        for p in PUNCT3 + PUNCT2:
            if src.startswith(p, i):
                break
        else:
            p = c
        toks.append(Tok("p", p))
        i += len(p)
    return toks


class Rewriter:
    def __init__(self, toks):
        self.t = toks
        # Indexes of the tokens that are code (not blanks, not directives).
        self.code = [k for k, tok in enumerate(toks) if tok.kind not in ("ws", "pp")]
        self.line = []
        line = 1
        for tok in toks:
            self.line.append(line)
            line += tok.text.count("\n")
        # Lines of the `{` that open function bodies at namespace or class level.
        self.bodies = []

    def text(self, ci):
        return self.t[self.code[ci]].text if ci < len(self.code) else ""

    def drop(self, ci):
        tok = self.t[self.code[ci]]
        tok.kind, tok.text = "ws", " "

    def set(self, ci, text):
        self.t[self.code[ci]].text = text

    def match(self, ci, opener, closer):
        """The index of the token that closes the group opened at ci."""
        depth = 0
        while ci < len(self.code):
            s = self.text(ci)
            if s == opener:
                depth += 1
            elif s == closer:
                depth -= 1
                if depth == 0:
                    return ci
            ci += 1
        return len(self.code) - 1

    def drop_attributes(self):
        """Drops attributes, and the class of `enum class`."""
        ci = 0
        while ci + 1 < len(self.code):
            if self.text(ci) == "enum" and self.text(ci + 1) in ("class", "struct"):
                self.drop(ci + 1)
            if self.text(ci) == "[" and self.text(ci + 1) == "[":
                end = self.match(ci, "[", "]")
                for k in range(ci, end + 1):
                    self.drop(k)
                ci = end
            ci += 1

    def skip_type(self, ci):
        """Past a type such as `const std::map<K, V>&` or `decltype(x)`; at a `{`, `;` or `=`."""
        while ci < len(self.code):
            s = self.text(ci)
            if s in ("{", ";", "=", "requires"):
                return ci
            if s in ("(", "<", "["):
                ci = self.match(ci, s, {"(": ")", "<": ">", "[": "]"}[s])
            ci += 1
        return ci

    def after_parameters(self, ci):
        """Drops what may follow the `)` at ci - 1 up to a body, `;`, `=` or initializer list."""
        while ci < len(self.code):
            s = self.text(ci)
            if s in ("const", "volatile"):
                ci += 1
            elif s in ("override", "final", "mutable"):
                self.drop(ci)
                ci += 1
            elif s == "noexcept" or s == "throw":
                self.drop(ci)
                ci += 1
                if self.text(ci) == "(":
                    end = self.match(ci, "(", ")")
                    for k in range(ci, end + 1):
                        self.drop(k)
                    ci = end + 1
            elif s in ("&", "&&") and self.text(ci + 1) in (
                    "{", ";", "=", "const", "noexcept", "override", "final", "->", "requires"):
                self.drop(ci)
                ci += 1
            elif s == "->":
                end = self.skip_type(ci + 1)
                for k in range(ci, end):
                    self.drop(k)
                ci = end
            elif s == "requires":
                end = self.skip_requires(ci + 1)
                for k in range(ci, end):
                    self.drop(k)
                ci = end
            else:
                return ci
        return ci

    def skip_requires(self, ci):
        """Past a requires clause: up to the `{`, `;` or `=` that follows it."""
        while ci < len(self.code) and self.text(ci) not in ("{", ";", "="):
            s = self.text(ci)
            if s in ("(", "<"):
                ci = self.match(ci, s, ")" if s == "(" else ">")
            ci += 1
        return ci

    def initializer_list(self, ci):
        """At the `:` after a constructor's parameters: makes `m{v}` into `m(v)`."""
        ci += 1
        while ci < len(self.code):
            # A member or base: a possibly qualified name, possibly with template arguments.
            while self.t[self.code[ci]].kind == "id" or self.text(ci) in ("::", "<"):
                if self.text(ci) == "<":
                    ci = self.match(ci, "<", ">")
                ci += 1
            s = self.text(ci)
            if s == "(":
                ci = self.match(ci, "(", ")") + 1
            elif s == "{":
                end = self.match(ci, "{", "}")
                self.set(ci, "(")
                self.set(end, ")")
                ci = end + 1
            else:
                return
            if self.text(ci) == "...":
                ci += 1
            if self.text(ci) != ",":
                return
            ci += 1

    def declarations(self):
        """Walks the file, keeping track of namespace, class and code braces."""
        stack = []  # ("ns", braces to close), ("class", braces to close), ("code",)
        decl = []  # the declaration so far at this level
        paren = 0
        ci = 0
        while ci < len(self.code):
            s = self.text(ci)
            in_code = bool(stack) and stack[-1][0] == "code"
            if s == "{":
                if in_code:
                    stack.append(("code",))
                elif decl[:1] == ["namespace"] or decl[:2] == ["inline", "namespace"]:
                    stack.append(("ns", 1))
                elif decl[:1] == ["extern"] and len(decl) == 2 and decl[1] == '""':
                    stack.append(("ns", 1))
                elif self.class_head(decl):
                    stack.append(("class", self.nest_class(ci)))
                else:
                    stack.append(("code",))
                    if "(" in decl and self.previous(ci) in (")", "const", "volatile"):
                        self.bodies.append(self.line[self.code[ci]])
                decl, paren = [], 0
            elif s == "}":
                if not stack:
                    raise Unbalanced(f"line {self.line[self.code[ci]]}: a }} closes nothing")
                top = stack.pop()
                if top[0] in ("ns", "class") and top[1] > 1:
                    self.set(ci, " ".join("}" * top[1]))
                decl, paren = [], 0
            elif in_code:
                pass
            elif s == ";":
                decl, paren = [], 0
            elif s == "namespace" and (not decl or decl == ["inline"]):
                ci = self.namespace(ci, stack)
                decl = []
                continue
            elif s in ("final", "override") and decl and paren == 0:
                self.drop(ci)
            else:
                decl.append(s)
                if s == "(":
                    paren += 1
                elif s == ")":
                    paren -= 1
                    if paren == 0:
                        nxt = self.after_parameters(ci + 1)
                        if self.text(nxt) == ":":
                            self.initializer_list(nxt)
                        ci = nxt
                        continue
            ci += 1
        if stack:
            raise Unbalanced(f"{len(stack)} {{ left open at the end")

    def nest_class(self, ci):
        """At the `{` of `struct A::B {`: spells it `struct A { struct B {`. The braces to close."""
        k = ci - 1
        names = []
        while k >= 0 and (self.t[self.code[k]].kind == "id" or self.text(k) == "::"):
            if self.text(k) in ("class", "struct", "union"):
                break
            if self.text(k) != "::":
                names.insert(0, (k, self.text(k)))
            k -= 1
        if len(names) < 2 or self.text(k) not in ("class", "struct", "union"):
            return 1
        keyword = self.text(k)
        for j in range(names[0][0], ci):
            self.drop(j)
        self.set(names[0][0], f" {{ {keyword} ".join(name for _, name in names))
        return len(names)

    def previous(self, ci):
        """The code before the token at ci, as rewritten so far."""
        k = self.code[ci] - 1
        while k >= 0 and self.t[k].kind in ("ws", "pp"):
            k -= 1
        return self.t[k].text if k >= 0 else ""

    def namespace(self, ci, stack):
        """At `namespace`: spells `namespace a::b {` out as nested namespaces."""
        names = []
        k = ci + 1
        while self.t[self.code[k]].kind == "id" or self.text(k) == "::":
            if self.text(k) != "::":
                names.append(self.text(k))
            k += 1
        if self.text(k) != "{":
            return k  # an alias or `using namespace`: nothing to do
        if len(names) > 1:
            for j in range(ci + 1, k):
                self.drop(j)
            self.set(ci + 1, " { namespace ".join(names))
        stack.append(("ns", max(len(names), 1)))
        return k + 1

    @staticmethod
    def class_head(decl):
        """True when the declaration before a `{` opens a class, struct or union."""
        depth = 0
        keyword = False
        for s in decl:
            if s == "<":
                depth += 1
            elif s == ">":
                depth -= 1
            elif s == ">>":
                depth -= 2
            elif depth == 0 and s in ("class", "struct", "union"):
                keyword = True
            elif depth == 0 and s in ("(", "="):
                return False
        return keyword

    def run(self):
        self.drop_attributes()
        self.code = [k for k, tok in enumerate(self.t) if tok.kind not in ("ws", "pp")]
        self.declarations()
        return "".join(tok.text for tok in self.t)


def main():
    with open(sys.argv[1], encoding="utf-8", errors="surrogateescape") as f:
        src = f.read()
    rewriter = Rewriter(lex(src))
    try:
        out = rewriter.run()
    except Unbalanced as e:
        sys.exit(f"{sys.argv[1]}: unbalanced braces: {e}")
    assert out.count("\n") == src.count("\n"), "the rewrite moved lines"
    with open(sys.argv[2], "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(out)
    print("".join(f"{line}\n" for line in rewriter.bodies), end="")


if __name__ == "__main__":
    main()
