#include "zo_basics/speed_config.hpp"

namespace zo_basics {

zo_contracts::Result<zo_contracts::SpeedConfig> speed_config(const std::filesystem::path& root) {
  return zo_contracts::load_speed_config(root);
}

}  // namespace zo_basics
