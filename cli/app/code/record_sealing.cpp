#include "cli/app/code/record_sealing.hpp"

#include "cli/app/secrets/seal.hpp"
#include "cli/app/secrets/sealing_key.hpp"

namespace tovrin::app {

std::shared_ptr<const agent::LineSealing> record_line_sealing() {
  static const auto sealing = std::make_shared<const agent::LineSealing>(agent::LineSealing{
      [](std::string_view text) { return seal_line_if_keyed(text); },
      [](std::string_view line) { return open_line_if_sealed(line); },
      [](std::span<const std::string_view> pieces) { return seal_line_pieces_if_keyed(pieces); },
  });
  return sealing;
}

}  // namespace tovrin::app
