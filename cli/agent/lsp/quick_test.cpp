// The quick checks: reading a checker's lines, and the Python check's program run
// by the computer's own python3 on small files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "cli/agent/lsp/quick.hpp"
#include "testing/run.hpp"

namespace tovrin::agent::lsp {
namespace {

namespace fs = std::filesystem;

TEST(LspQuick, LinesAboutTheFile) {
  struct Case {
    std::string line;
    std::optional<Finding> finding;
  };
  const std::vector<Case> cases = {
      {"a.py:3:7: name 'x' is used", Finding{3, 7, "name 'x' is used"}},
      {"a.py:12: message  ", Finding{12, std::nullopt, "message"}},
      {"a.py:12:0: message", Finding{12, std::nullopt, "message"}},
      {"a.py: +4 : 2 : spaced", Finding{4, 2, "spaced"}},
      {"a.py:+:1: lone plus", std::nullopt},
      {"a.py:-1:1: negative", std::nullopt},
      {"a.py:9", std::nullopt},
      {"a.py", std::nullopt},  // gofmt -l naming the file
      {"before-a.py:1:1: another file", std::nullopt},
      {"a.pyx:1:1: a longer name", std::nullopt},
      {"inc.h:1:1: an included file", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(quick_check_line(c.line, "a.py"), c.finding) << c.line;
  EXPECT_EQ(checker_output_errors("a.py:1:2: one\r\nnoise\na.py:5: two\n", "a.py"),
            (std::vector<Finding>{{1, 2, "one"}, {5, std::nullopt, "two"}}));
  EXPECT_EQ(quick_check_for("x.pyi")->name, "A Python check");
  EXPECT_EQ(quick_check_for("main.go")->name, "gofmt");
  EXPECT_EQ(quick_check_for(".py"), nullptr);
  EXPECT_EQ(quick_check_for("x.PY"), nullptr);
}

TEST(LspQuick, TheTextTellsOnlyNewMessagesTenAtMost) {
  std::vector<Finding> now, before = {{1, 1, "old"}};
  now.push_back({1, 1, "old"});
  for (std::uint64_t i = 1; i <= 12; ++i) now.push_back({i + 1, std::nullopt, "new " + std::to_string(i)});
  const std::string text = quick_check_text("gofmt", "m.go", now, before);
  EXPECT_TRUE(text.starts_with("\ngofmt finds 10 problems the change brought in, in m.go:\n  line 2: new 1\n")) << text;
  EXPECT_TRUE(text.ends_with("  line 11: new 10\n")) << text;
  EXPECT_EQ(quick_check_text("A Python check", "x.py", {{2, 7, "n"}}, {}),
            "\nA Python check finds a problem the change brought in, in x.py:\n  line 2, column 7: n\n");
  EXPECT_EQ(quick_check_text("A Python check", "x.py", {{2, 7, "n"}}, {{9, 1, "n"}}), "");
}

// The program's output on one file, run as the check runs it: both streams,
// as the run tool reads them.
std::string python_check(const testing::TempDir& dir, const std::string& name, const std::string& text, int& status) {
  testing::write_file(dir.path() / name, text);
  testing::RunOptions o;
  o.args = {"-I", "-S", "-B", "-c", std::string(python_check_program()), name};
  o.cwd = dir.path();
  testing::RunResult r = testing::run("/usr/bin/python3", o);
  status = r.status;
  return r.out + r.err;
}

TEST(LspQuick, ThePythonCheckFindsSyntaxErrorsAndUnboundNames) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 isn't installed";
  testing::TempDir dir;
  const std::string unbound = "' is used, but nothing in this file defines or imports it\n";
  struct Case {
    std::string name, text, output;
    int status = 0;
  };
  const std::vector<Case> cases = {
      {"syntax.py", "def f(:\n  print(nothing)\n", "syntax.py:1:7: SyntaxError: invalid syntax\n", 1},
      {"stub.pyi", "def f() -> Missing: ...\nx = y\n", ""},
      {"builtins.py", "print(len([1]))\n", ""},
      // The names the site module gives every script, which -S leaves out of builtins.
      {"sitenames.py", "if help and license and credits and copyright:\n    quit() if 1 else exit(1)\n", ""},
      {"method.py", "class A:\n    v = 1\n    def m(self):\n        return v\n", "method.py:4:16: name 'v" + unbound},
      {"annotation.py", "def f(a: Missing) -> Other:\n    x: Ann = a\n    return x\n", ""},
      // Annotations are walked without uses: what they bind is bound, what they read is no use.
      {"annotated.py", "def f(x: (y := int)) -> (r := Missing):\n    return y, r\nz: (w := Ann) = 3\nprint(w, nope)\n",
       "annotated.py:4:10: name 'nope" + unbound},
      {"twice.py", "x = 1\nprint(foo)\nprint(foo, bar)\n",
       "twice.py:2:7: name 'foo" + unbound + "twice.py:3:12: name 'bar" + unbound},
      {"star.py", "from os import *\nprint(q)\n", ""},
      // Python's own warnings while compiling are no findings of the check.
      {"warned.py", "x = 1\nif x is 1:\n    assert (x, 'no')\n    print(nope)\n", "warned.py:4:11: name 'nope" + unbound},
      {"dynamic.py", "print(globals()['x'], q)\n", ""},
      {"scopes.py",
       "import os.path as p, sys\ndef f(a, *b, c=1, **d):\n    global g\n    g = [x for x in a if x]\n    "
       "return (y := 2), lambda z: z + a\nprint(g, p, sys)\ntry:\n    pass\nexcept Exception as e:\n    print(e)\n",
       ""},
  };
  for (const Case& c : cases) {
    int status = -1;
    EXPECT_EQ(python_check(dir, c.name, c.text, status), c.output) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
  }
}

// A python3 of 3.12 or later on PATH (the `type` statement came with it), if any.
std::optional<std::string> python_with_type_aliases() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const std::string_view folder = rest.substr(0, rest.find(':'));
    rest.remove_prefix(std::min(rest.size(), folder.size() + 1));
    if (folder.empty() || folder.front() != '/') continue;
    for (const char* name : {"python3", "python3.12", "python3.13", "python3.14"}) {
      const std::string program = std::string(folder) + "/" + name;
      if (!fs::is_regular_file(program)) continue;
      testing::RunOptions o;
      o.args = {"-c", "import sys; sys.exit(0 if sys.version_info >= (3, 12) else 1)"};
      if (testing::run(program, o).status == 0) return program;
    }
  }
  return std::nullopt;
}

// The check binds an alias's name and leaves its value unwalked: a name used
// only there is not reported.
TEST(LspQuick, ThePythonCheckBindsATypeAliasAndLeavesItsValue) {
  const std::optional<std::string> python = python_with_type_aliases();
  if (!python) GTEST_SKIP() << "no python3 of 3.12 or later";
  testing::TempDir dir;
  testing::write_file(dir.path() / "alias.py", "type A = list[Missing]\ntype B[T] = dict[T, int]\nprint(A, B)\n");
  testing::RunOptions o;
  o.args = {"-I", "-S", "-B", "-c", std::string(python_check_program()), "alias.py"};
  o.cwd = dir.path();
  const testing::RunResult r = testing::run(*python, o);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
}

// A generic class's type parameters are seen by its bases, its keywords and its
// methods, as Python gives them a scope around the class; the class body's own
// names stay hidden from its methods, and another class's bases don't see them.
// Run on a python3 of 3.12 or later with the syntax itself, and on any python3
// with the parameter put onto the parsed class (the program reads only its names).
TEST(LspQuick, ThePythonCheckSeesAGenericClassTypeParameters) {
  const std::string unbound = "' is used, but nothing in this file defines or imports it\n";
  const std::string text =
      "class Base:\n    pass\nclass GBox[T](Base[T], meta=T):\n    v = 1\n    def make(self):\n"
      "        return T(), v\nclass Plain(Base[T]):\n    pass\n";
  const std::string expected = "g.py:6:21: name 'v" + unbound + "g.py:7:18: name 'T" + unbound;
  testing::TempDir dir;
  if (const std::optional<std::string> python = python_with_type_aliases()) {
    testing::write_file(dir.path() / "g.py", text);
    testing::RunOptions o;
    o.args = {"-I", "-S", "-B", "-c", std::string(python_check_program()), "g.py"};
    o.cwd = dir.path();
    const testing::RunResult r = testing::run(*python, o);
    EXPECT_EQ(r.out + r.err, expected);
    EXPECT_EQ(r.status, 0);
  }
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 isn't installed";
  // The same file without the brackets, its class GBox given the parameter T
  // once parsed.
  std::string plain = text;
  plain.replace(plain.find("GBox[T]"), 7, "GBox");
  const std::string pinned =
      "import ast, sys, types\nparse = ast.parse\ndef pinned(*a, **k):\n    tree = parse(*a, **k)\n"
      "    for n in ast.walk(tree):\n        if isinstance(n, ast.ClassDef):\n"
      "            n.type_params = [types.SimpleNamespace(name='T')] if n.name == 'GBox' else []\n"
      "    return tree\nast.parse = pinned\n";
  testing::write_file(dir.path() / "g.py", plain);
  testing::RunOptions o;
  o.args = {"-I", "-S", "-B", "-c", pinned + std::string(python_check_program()), "g.py"};
  o.cwd = dir.path();
  const testing::RunResult r = testing::run("/usr/bin/python3", o);
  EXPECT_EQ(r.out + r.err, expected);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace tovrin::agent::lsp
