// Answering one request with a router.
#include "network/net/http_over.hpp"

namespace tovrin::net {

Task<http::ServerResponse> answer_with(const http::Router& router, http::ServerRequest req) {
  auto match = router.find(req.method, req.path());
  if (!match.handler) co_return http::text_response(match.status, std::string(http::reason_phrase(match.status)) + "\n");
  try {
    co_return co_await (*match.handler)(std::move(req));
  } catch (...) {
    // A handler's exception stays here: the client gets a 500, the server goes on.
  }
  co_return http::text_response(500, "Internal Server Error\n");
}

}  // namespace tovrin::net
