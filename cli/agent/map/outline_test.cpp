#include "cli/agent/map/outline.hpp"

#include <memory>

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

namespace tovrin::agent {
namespace {

FileOutline outline_of(MapLanguage language, std::string_view text) {
  std::unique_ptr<TSParser, void (*)(TSParser*)> parser(ts_parser_new(), ts_parser_delete);
  return file_outline(parser.get(), language, text);
}

// "name kind line indent parent text" of each definition, one a line.
std::string defs_text(const FileOutline& o) {
  std::string out;
  for (const OutlineDef& d : o.defs)
    out += fmt::format("{} {} {} {} {} {}\n", d.name, def_kind_word(d.kind), d.line, d.indent,
                       d.parent ? std::to_string(*d.parent) : "-", d.text);
  return out;
}

// A file of more comments than the linked tree-sitter can hold gets no
// outline, and the map goes on, rather than the program aborting.
TEST(MapOutline, AFileOfTooManyCommentsHasNoOutline) {
  std::string text = "def kept():\n    pass\n";
  for (int i = 0; i < 70'000; ++i) text += "# filler\n";
  EXPECT_EQ(outline_of(MapLanguage::python, text), FileOutline{});
}

TEST(MapOutline, DefinitionsAndScopesOfEachLanguage) {
  struct Case {
    MapLanguage language;
    std::string text, defs;
  };
  const std::vector<Case> cases = {
      {MapLanguage::rust,
       "#[derive(Debug)]\nstruct Point { x: f64 }\nmod tests;\nmod inner {\n    pub const MAX: u32 = 3;\n}\n\n\n\nimpl "
       "Point {\n    pub fn norm(&self) -> f64 {\n        self.x\n    }\n}\nmacro_rules! twice { () => {} }\n",
       "Point struct 2 0 - struct Point\ninner module 4 0 - mod inner\nMAX constant 5 4 4 pub const MAX: u32 = 3;\n"
       "norm method 11 4 10 pub fn norm(&self) -> f64\ntwice macro 15 0 - macro_rules! twice { () => {} }\n"},
      {MapLanguage::python,
       "limit = 5\ndef helper():\n    x: int = 5\n    a.b = 5\nclass A:\n    def helper(self, a,\n               b):\n        "
       "pass\n",
       "limit constant 1 0 - limit = 5\nhelper function 2 0 - def helper():\nA class 5 0 - class A:\n"
       "helper method 6 4 5 def helper(self, a, b):\n"},
      {MapLanguage::ruby, "def run\nend\nmodule Tools\n  def run\n  end\nend\nclass A::B\nend\n",
       "run function 1 0 - def run\nTools module 3 0 - module Tools\nrun method 4 2 3 def run\nB class 7 0 - class A::B\n"},
      {MapLanguage::typescript,
       "export const API_URL = 'x';\nconst apiUrl = 'y';\nconst load = async (id) => {\n  return id;\n};\nclass C {\n  "
       "constructor(a) {}\n  run(): void {}\n}\ninterface Shape { area(): number }\ntype ID = string;\nenum E { A }\n",
       "API_URL constant 1 0 - export const API_URL = 'x';\nload function 3 0 - const load = async (id) =>\n"
       "C class 6 0 - class C\nrun method 8 2 6 run(): void\nShape interface 10 0 - interface Shape\n"
       "area method 10 0 10 interface Shape { area(): number }\nID type 11 0 - type ID = string;\nE enum 12 0 - enum E\n"},
      {MapLanguage::go,
       "package p\ntype Shape interface { Area() float64 }\ntype Point struct { X int }\ntype ID int\nconst Max = 3\nfunc "
       "f() { const inner = 1 }\nfunc (p Point) Norm() float64 { return 0 }\n",
       "Shape interface 2 0 - type Shape interface { Area() float64 }\nPoint struct 3 0 - type Point struct { X int }\n"
       "ID type 4 0 - type ID int\nMax constant 5 0 - const Max = 3\nf function 6 0 - func f()\n"
       "Norm method 7 0 - func (p Point) Norm() float64\n"},
      // A name with a vowel sign is a name of letters (Unicode's Alphabetic property).
      {MapLanguage::python, "def \u0928\u093e\u092e():\n    pass\n",
       "\u0928\u093e\u092e function 1 0 - def \u0928\u093e\u092e():\n"},
      {MapLanguage::java, "class A {\n  void run() {}\n  record R(int x) {}\n}\n",
       "A class 1 0 - class A\nrun method 2 2 1 void run()\nR class 3 2 1 record R(int x)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(defs_text(outline_of(c.language, c.text)), c.defs) << c.text;
}

TEST(MapOutline, ScopesUsesAndLongSignatures) {
  const FileOutline rust = outline_of(MapLanguage::rust,
                                      "impl Point {\n    pub fn norm(&self) -> f64 { helper(); helper(); helper() }\n}\n"
                                      "fn helper() {}\n");
  EXPECT_EQ(rust.scopes, (std::vector<OutlineScope>{{1, "impl Point"}}));
  // A definition's own name is no use; "helper" is used 3 times besides (f64 is a primitive, no identifier).
  EXPECT_EQ(rust.uses, (std::vector<std::pair<std::string, std::uint32_t>>{{"Point", 1}, {"helper", 3}}));
  const FileOutline two = outline_of(MapLanguage::javascript, "class A {} class B { m() {} }\n");
  EXPECT_EQ(two.scopes.size(), 1u);
  ASSERT_EQ(two.defs.size(), 3u);
  EXPECT_EQ(two.defs[2].parent, 1u);
  const std::string args(130, 'a');
  const FileOutline long_one = outline_of(MapLanguage::python, "def f(" + args + "):\n    pass\n");
  ASSERT_EQ(long_one.defs.size(), 1u);
  EXPECT_EQ(long_one.defs[0].text, "def f(" + args.substr(0, 114) + " \u2026");
  EXPECT_EQ(map_language_of("src/x.RS"), std::nullopt);
  EXPECT_EQ(map_language_of("Makefile"), std::nullopt);
  EXPECT_EQ(map_language_of("a.b/c.tsx"), MapLanguage::tsx);
  EXPECT_EQ(map_language_of("notes.txt"), std::nullopt);
}

}  // namespace
}  // namespace tovrin::agent
