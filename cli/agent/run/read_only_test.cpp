#include "cli/agent/run/read_only.hpp"

#include "cli/agent/permissions/decide.hpp"

#include <gtest/gtest.h>

namespace tovrin::agent {
namespace {

TEST(CommandSegments, CutsOutsideQuotes) {
  EXPECT_EQ(permissions::split_command_segments("ls -la | grep x || wc -l; echo 'a;b' && cat \"c|d\"\nhead &"),
            (std::vector<std::string>{"ls -la", "grep x", "wc -l", "echo 'a;b'", "cat \"c|d\"", "head"}));
  EXPECT_TRUE(permissions::split_command_segments("  ").empty());
}

TEST(CommandsReadOnly, Table) {
  std::pair<const char*, bool> cases[] = {
      {"ls -la | grep x | wc -l", true},   {"cat a && head -5 b", true},   {"cat a; rm a", false},
      {"/bin/ls", false},                  {"sort f", true},               {"sort -o out f", false},
      {"sort -ro out f", false},           {"sort --output=out f", false}, {"uniq a", true},
      {"uniq -f 2 a", true},               {"uniq a b", false},            {"git log -p", true},
      {"git status", true},                {"git log --output=x", false},  {"git grep -O x", false},
      {"git grep -Oless x", false},        {"git -C d log", false},        {"git push", false},
      {"rg --pre cat x", false},           {"rg --pre-glob x y", true},    {"find . -name x", true},
      {"find . -delete", false},           {"find . -fprint out", false},  {"date", true},
      {"date -u", true},                   {"date -s 10:00", false},       {"date --set=x", false},
      {"file x", true},                    {"file -C -m m", false},        {"tree -L 2", true},
      {"tree -o out", false},              {"true", true},                 {"false", false},
      {"echo hi", true},                   {"", true},
      {"sed -n 1p f", true},               {"sed 's/a/b/g' f", true},      {"sed '$!N;P;D' f", true},
      {"sed -e 1d -e 3q f", true},         {"sed y/abc/xyz/ f", true},     {"sed /x/I,+2d f", true},
      {"sed -i s/a/b/ f", false},          {"sed --in-place=.bak 1d f", false}, {"sed -f s.sed f", false},
      {"sed 's/a/b/w out' f", false},      {"sed 's/a/b/e' f", false},     {"sed 'e date' f", false},
      {"sed 'w out' f", false},           {"sed \"s/\\\"/'/g\" f", true},   {"sed -n \"\\$p\" f", true},
      {"sed \"s/a/b/w out\" f", false},
  };
  for (auto [command, passes] : cases) EXPECT_EQ(commands_read_only(permissions::split_command_segments(command)), passes) << command;
}

// Words end at any white space, not only at blanks and tabs: an option after a
// no-break or wide space is still an option.
TEST(CommandsReadOnly, WordsEndAtAnyWhiteSpace) {
  std::pair<const char*, bool> cases[] = {
      {"rg --pre\u00a0cat x", false},       {"date -u\u2003-s 10:00", false}, {"sort f\u3000-o out", false},
      {"find .\u2028-delete", false},       {"ls\u00a0-la", true},            {"git\u2009status", true},
      {"sed -n '1p;\u00a02p' f", true},      {"sed '\u3000w out' f", false},
  };
  for (auto [command, passes] : cases) EXPECT_EQ(commands_read_only({command}), passes) << command;
}

// The shell takes quotes and backslashes away and expands variables and braces
// before the program sees its words: an option hidden so is still the option.
TEST(CommandsReadOnly, OptionsAsTheShellHandsThemOver) {
  std::pair<const char*, bool> cases[] = {
      {"find . \"-delete\"", false},         {"find . -del''ete", false},        {"find . \\-delete", false},
      {"find . x${IFS}-delete", false},      {"find . {-delete,}", false},       {"sort '-o' out f", false},
      {"sort \"--output=out\" f", false},     {"git log '--output=x'", false},    {"rg '--pre' cat x", false},
      {"tree \"-o\" out", false},             {"date '-s' 10:00", false},         {"file '-C' -m m", false},
      {"find . -name '*.c'", true},          {"find . -name \"{a,b}\"", true},    {"rg 'a b' src", true},
      {"rg 'x$' f", true},                   {"git log --format='%H %s'", true}, {"sort -k 2 'my file'", true},
      {"grep \"$HOME\" f", true},           {"sed s/a/b/ f${IFS}-i", false},    {"sed s/a/b/ {f,-i}", false},
      {"sed \"s/a/$X/\" f", false},          {"sed -n '$p' f", true},            {"sed 's/{/(/' f", true},
  };
  for (auto [command, passes] : cases) EXPECT_EQ(commands_read_only({command}), passes) << command;
}

// The shell turns an unquoted glob into the names of the files it matches, and a
// project may hold a file named like an option ("-delete", "--output=a.md", "-i"):
// a glob that may begin with a dash is options nobody can see here. A glob is as
// many words as files match it (uniq a b writes over b) and a sed script from one
// is a file's name.
TEST(CommandsReadOnly, GlobsTheShellExpands) {
  std::pair<const char*, bool> cases[] = {
      {"find *", false},                     {"find * -name x", false},           {"sort *", false},
      {"sort *.md", false},                  {"sort ?*", false},                  {"sort [-]*", false},
      {"sort '-'*", false},                  {"rg x *", false},                   {"git log *", false},
      {"tree *", false},                     {"file *", false},                   {"sed -n 1p *", false},
      {"sed -n 1p *.c", false},              {"uniq *.log", false},               {"uniq src/*.log", false},
      {"uniq -f 1 log?", false},             {"date 0*", false},                  {"sed s/a/b/* f", false},
      {"sed -e s/a/b/* f", false},           {"sed --expression=s/a/b/* f", false}, {"sed -nes/a/b/* f", false},
      {"sed src/* f", false},
      {"sort src/*.md", true},               {"rg x src/*.rs", true},             {"find ./* -name x", true},
      {"git diff src/*.c", true},            {"sed -n 1p src/*.c", true},         {"sed -l 5 -n 1p src/*.c", true},
      {"sort '*'", true},                    {"sort \\*", true},                  {"sort \"*.md\"", true},
      {"uniq 'a*'", true},                   {"find . -name '*.c'", true},        {"ls *", true},
      {"grep x *", true},                    {"date +%s", true},
  };
  for (auto [command, passes] : cases) EXPECT_EQ(commands_read_only({command}), passes) << command;
}

TEST(SedAddressEnd, Cases) {
  EXPECT_EQ(sed_address_end("/a\\/b/p", 0), 6u);
  EXPECT_EQ(sed_address_end("$p", 0), 1u);
  EXPECT_EQ(sed_address_end("1~3p", 0), 3u);
  EXPECT_EQ(sed_address_end("\\,x,Ip", 0), 5u);
  EXPECT_EQ(sed_address_end("p", 0), 0u);
}

// GNU's programs take an unambiguous beginning of a long option for the
// option, so a shortened writing option is the writing option; and sort's
// --compress-program runs a program.
TEST(CommandsReadOnly, ShortenedLongOptions) {
  std::pair<const char*, bool> cases[] = {
      {"sort --outp=x f", false},              {"sort --o x f", false},                {"date --s=10:00", false},
      {"date --se 10:00", false},              {"file --comp -m m", false},            {"git log --out=x", false},
      {"git grep --open-files x", false},      {"sort --key=2 f", true},               {"git log --oneline", true},
      {"date --utc", true},                    {"sed --in-pl s/a/b/ f", false},        {"sed --i s/a/b/ f", false},
      {"sed --fil=s.sed f", false},            {"sed --expr='w out' 1p", false},       {"sed --expr 1p f", true},
      {"sed --e=1d f", true},                  {"sed --line-length 5 'w out' f", false},
      {"sed --line-length 5 1p f", true},      {"sed --line-length=5 1p f", true},     {"sed --follow-symlinks -n 1p f", true},
      {"sort -S 1 --compress-program=./x f", false},                                    {"sort --compress f", false},
  };
  for (auto [command, passes] : cases) EXPECT_EQ(commands_read_only({command}), passes) << command;
}

// Short options bundle ("-us" is -u -s) up to one that takes the rest of the
// word as its value; and a date operand of digits sets the clock.
TEST(CommandsReadOnly, BundledShortOptions) {
  std::pair<const char*, bool> cases[] = {
      {"date -us 10:00", false},               {"date -Rs x", false},                  {"date -ds", true},
      {"date -Is", true},                      {"date 01010000", false},               {"date 0101000027.30", false},
      {"date +%s", true},                      {"date -d 2027-01-01 +%s", true},       {"date -u +%H:%M", true},
      {"git grep -iO x", false},               {"git grep -iOless x", false},          {"git grep -eO x", true},
      {"git grep -in x", true},                {"sed '-nes/a/b/w out' 1p", false},     {"sed -nes/a/b/ f", true},
      {"sed -ne p f", true},                   {"sed -nl5 1p f", true},
  };
  for (auto [command, passes] : cases) EXPECT_EQ(commands_read_only({command}), passes) << command;
}

}  // namespace
}  // namespace tovrin::agent
