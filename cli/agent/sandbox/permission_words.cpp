#include "cli/agent/sandbox/permission_words.hpp"

namespace tovrin::agent {

std::string permission_refusal_words(std::string_view rule) {
  return "a permission refuses it: deny " + std::string(rule);
}

std::string permission_ask_words(std::string_view rule) {
  return "Your permission asks every time: ask " + std::string(rule) + ".";
}

}  // namespace tovrin::agent
