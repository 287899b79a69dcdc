// The tests' peer program: `peer-words __peer-serve …` and `peer-words __peer-call …`
// (peer_word.hpp), with tovrin's home folder found as tovrin finds it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/peer_words/peer_word.hpp"

namespace {

// TOVRIN_HOME as it stands, else .tovrin in HOME.
tovrin::Result<std::filesystem::path> peer_words_home() {
  if (const char* home = std::getenv("TOVRIN_HOME")) return std::filesystem::path(home);
  const char* user = std::getenv("HOME");
  if (!user || !*user) return tovrin::fail("cannot find a home directory");
  return std::filesystem::path(user) / ".tovrin";
}

}  // namespace

int main(int argc, char** argv) {
  // A write into a closed pipe fails with an error, as in tovrin itself.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  if (auto status = tovrin::net::peer_word_run(args, peer_words_home)) return *status;
  std::fputs("usage: peer-words __peer-serve [OPTIONS] | peer-words __peer-call NODE_ID [PATH] [OPTIONS]\n", stderr);
  return 2;
}
