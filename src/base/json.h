// The JSON type used across the back end. Ordered, because record objects
// are sent with their keys in a fixed order.
#pragma once

#include <nlohmann/json.hpp>

namespace kavo {
using Json = nlohmann::ordered_json;
}
