// Two words for trying the peer-to-peer endpoint between processes in the tests, until
// the commands that host and join groups use it. They live in a program of the tests
// (peer-words, built here and never installed), not in tovrin itself:
//   peer-words __peer-serve [--relays WORD] [--lookup] [--allow NODE_ID]... [--take ALPN]...
//     binds this computer's endpoint for "tovrin/host/1", writes endpoint.json, prints its
//     address as one JSON line, and answers GET /v1/models and GET /v1/bytes/N (N bytes
//     of a pattern of 16-byte numbered lines) for the allowed computers until it is sent
//     SIGTERM or SIGINT;
//   peer-words __peer-call NODE_ID [PATH] [--relays WORD] [--lookup] [--addr JSON] [--protocol ALPN]
//                          [--method METHOD] [--body TEXT] [--header NAME:VALUE]...
//                          [--wait-path] [--measure ROUNDS:BYTES] [--then PATH [--pause-at BYTES]]
//     sends METHOD (GET by default) PATH (/v1/models by default), with the body as JSON when
//     one is given and the headers given, to that computer, found through --addr or the address lookup, and
//     prints the answer's status and body. With --wait-path it then waits until the
//     connection's path settles (direct, or the punch over) and prints "path: ..."; with
//     --then it sends GET PATH on the same connection, checks a /v1/bytes/N answer against
//     the pattern ("200 N bytes, all as sent"), and prints the path again. --pause-at
//     stops reading that answer after BYTES, prints "paused at N" and goes on at SIGUSR1.
//     --measure times ROUNDS small requests one after another and one answer of BYTES on
//     the connection, and prints "measured: round trip median X ms, p90 Y ms over ROUNDS;
//     BYTES bytes in Z s".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tovrin::net {

/// Runs the word when `args[1]` is one of the two and gives the exit status; nothing
/// otherwise. `home` gives the home folder of the node key.
std::optional<int> peer_word_run(const std::vector<std::string>& args,
                                 const std::function<Result<std::filesystem::path>()>& home);

}  // namespace tovrin::net
