#pragma once
// The shared three-path readers, and the golden documents of the analysis tests.

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "zo_test/forms.hpp"

namespace zo_test {

inline std::string data_file(std::string_view name) {
  const char* root = std::getenv("ZO_TEST_SOURCE_DIR");
  std::string path = std::string(root ? root : ".") + "/contracts/tests/analysis/data/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace zo_test
