// nlohmann::json's two object kinds are compiled once, in base/json_instances.cpp:
// every other unit only calls their members instead of compiling its own copies.
// Part of the shared precompiled header and of base/json.hpp.
#pragma once

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
