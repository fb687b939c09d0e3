// Loading of the public vectors kept under tests/data.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace zut::test {

inline nlohmann::json load_json(const std::string& name) {
  std::ifstream in(std::string(ZUT_TEST_DATA_DIR) + "/" + name);
  if (!in) throw std::runtime_error("missing test data " + name);
  return nlohmann::json::parse(in);
}

}  // namespace zut::test
