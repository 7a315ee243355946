// Per-user directories of the application identifier, as both shells
// resolve them: $XDG_DATA_HOME/<id> (else ~/.local/share/<id>) and
// $XDG_CACHE_HOME/<id> (else ~/.cache/<id>). They read the environment
// only; any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace kavo::app {

inline constexpr const char* kAppIdentifier = "app.kavo.photos";

// nullopt when neither the XDG variable (absolute) nor HOME (absolute) is set.
std::optional<std::filesystem::path> user_data_dir();
std::optional<std::filesystem::path> user_cache_dir();

}  // namespace kavo::app
