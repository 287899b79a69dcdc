// The compiled-in list's text. An object of its own, outside the unity batches,
// so that a program may link its own definition in its place.
#include "network/proto/model_list.hpp"

namespace tovrin::proto {

std::string_view compiled_model_list_text() {
  static constexpr std::string_view text =
#include "network/proto/model_list_builtin.inc"
      ;
  return text;
}

}  // namespace tovrin::proto
