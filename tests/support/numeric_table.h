// Whitespace-separated numeric fixture tables of the test data folder.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qtest {

// Rows of `n_cols` numbers of tests/data/<relative>, after its header line.
inline std::vector<std::vector<double>> read_numeric_table(const std::string& relative, int n_cols) {
  std::ifstream in(std::string(QUORVEL_TEST_DATA) + "/" + relative);
  if (!in) throw std::runtime_error("cannot open fixture " + relative);
  std::string line;
  std::getline(in, line);
  std::vector<std::vector<double>> rows;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::vector<double> r(static_cast<size_t>(n_cols));
    for (double& v : r) ss >> v;
    rows.push_back(r);
  }
  return rows;
}

}  // namespace qtest
