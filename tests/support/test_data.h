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

// One member of a vector file, by value: safe as the range of a for loop, where a reference
// into the temporary document would dangle.
inline nlohmann::json load_json(const std::string& name, const std::string& member) {
  return load_json(name).at(member);
}

}  // namespace zut::test
