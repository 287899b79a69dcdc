// Fuzzes the Mermaid drawer: any source at any width is drawn or refused, and a
// drawing never shows a character at or beyond the width it was given.
#include <cstdint>
#include <string>

#include "base/text.hpp"
#include "cli/tui/mermaid/mermaid.hpp"
#include "fuzz/fuzz.hpp"

namespace tovrin::fuzz {

std::vector<std::string> seeds() {
  return {"\x50" "graph TD\nA[Start] --> B{Ready?}\nB -->|yes| C([Done])\nB -.->|no| A\n",
          "\xC8" "graph LR\nA & B --> C & D\nC -- go --> D\n",
          "\x40" "sequenceDiagram\nactor U as User\nU->>S: hi\nalt ok\nS-->>U: yes\nelse no\nS--xU: no\nend\nNote over U,S: done\n",
          "\x30" "stateDiagram-v2\n[*] --> Idle\nIdle --> Busy : start\nBusy --> [*]\nIdle : waiting\n",
          "\x60" "classDiagram\nclass Animal {\n+name; +age\n}\nAnimal <|-- Dog\nA \"1\" *--o \"many\" B : has\n",
          "\x60" "erDiagram\nCUSTOMER ||--o{ ORDER : places\nCUSTOMER {\nstring id PK, FK \"the key\"\n}\n"};
}

}  // namespace tovrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovrin::tui::mermaid;
  if (size == 0) return 0;
  const std::size_t width = data[0];  // the first byte is the width, the rest the source
  const std::string_view source(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto drawn = draw_mermaid(source, width);
  if (!drawn) return 0;
  for (const DiagramLine& line : *drawn) {
    std::size_t columns = 0;
    for (const DiagramRun& run : line) columns += tovrin::text_display_width(run.text);
    tovrin::fuzz::check(columns <= width, "a drawn line reaches past the width");
  }
  return 0;
}
