// Fuzzes the shell-line reader and the effects read from its commands.
#include <cstdint>
#include <string>

#include "cli/agent/tools/shell.hpp"
#include "fuzz/fuzz.hpp"

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  return {"ls -la && echo \"hi $HOME\" > out.txt",
          "git -C ../repo clean -fdx; rm -rf -- './a b' \"$(pwd)/c\" ~/d",
          "cat <<EOF | grep x\nline\nEOF\n",
          "for f in *.c; do gcc -c \"$f\" -o \"${f%.c}.o\" 2>/dev/null; done",
          "FOO=bar env -i sh -c 'echo `date` $((1+2))' < in.txt >> log &",
          "git push --force origin HEAD:main || git reset --hard @{u}",
          "echo $'esc\\x1b' \\\n continued # comment"};
}

}  // namespace tovrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrin::tools;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const ShellCommand& c : read_shell_commands(text)) {
    (void)command_word_find(c.words);
    (void)command_effects(c);
    for (const ShellWord& w : c.words) (void)word_path(w, std::string("/work"), std::string("/home/me"));
  }
  return 0;
}
