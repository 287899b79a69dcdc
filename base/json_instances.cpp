// The one copy of nlohmann::json's members that base/json_instances.hpp promises.
#include "base/json_instances.hpp"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
