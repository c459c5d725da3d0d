// Whitespace-separated numeric fixture tables of the test data folder.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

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

// Reference values of tests/data/<relative> by name, from lines
// "name nrow ncol v..." holding an nrow x ncol matrix row by row (lines that
// do not start so are passed over).
inline std::map<std::string, Eigen::MatrixXd> read_golden_blocks(const std::string& relative) {
  std::ifstream in(std::string(QUORVEL_TEST_DATA) + "/" + relative);
  if (!in) throw std::runtime_error("cannot open reference values " + relative);
  std::map<std::string, Eigen::MatrixXd> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string name;
    int r = 0, c = 0;
    if (!(ss >> name >> r >> c)) continue;
    Eigen::MatrixXd m(r, c);
    for (int i = 0; i < r; ++i)
      for (int j = 0; j < c; ++j) ss >> m(i, j);
    out[name] = m;
  }
  return out;
}

}  // namespace qtest
