#include "cli/app/serve/group_place.hpp"

#include "cli/app/groups/grove_models.hpp"
#include "cli/app/serve/forward.hpp"

namespace tovrin::app::serve {

Task<proxy::ForwardedAnswer> GroupPlace::forward(const proxy::ProxyState& state, nlohmann::json request, std::string,
                                                 std::optional<std::string> affinity) {
  // Named, not a braced temporary in the co_await: g++ 12 destroys those twice.
  ForwardPlace to{grove_, nullptr};
  proxy::ForwardedAnswer answer = co_await grove_forward_chat(std::move(request), state, std::move(affinity), std::move(to));
  co_return answer;
}

Task<std::vector<std::string>> GroupPlace::group_models() {
  std::vector<std::string> out;
  for (const auto& e : co_await groups::grove_models_refresh(grove_)) out.push_back(e.id);
  co_return out;
}

}  // namespace tovrin::app::serve
