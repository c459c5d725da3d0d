// Result tables of the step-2 end-to-end tests: whitespace- (or tab-)
// separated text with a header line ("#" before the first name dropped), as
// rows of name -> field; and the text of a gzip file.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

namespace step2_tables {

using Row = std::map<std::string, std::string>;

inline std::vector<Row> read_table(const std::string& text) {
  std::istringstream is(text);
  std::string line;
  std::vector<std::string> head;
  std::vector<Row> rows;
  while (std::getline(is, line)) {
    if (line.empty()) continue;
    std::istringstream ls(line);
    std::vector<std::string> f;
    std::string w;
    while (ls >> w) f.push_back(w);
    if (head.empty()) {
      head = f;
      if (!head.empty() && head[0][0] == '#') head[0] = head[0].substr(1);
      continue;
    }
    Row r;
    for (size_t i = 0; i < head.size() && i < f.size(); i++) r[head[i]] = f[i];
    rows.push_back(r);
  }
  return rows;
}

inline std::string gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof(buf))) > 0) out.append(buf, n);
  gzclose(f);
  return out;
}

inline double num(const Row& r, const std::string& k) { return std::stod(r.at(k)); }

}  // namespace step2_tables
