// Names of the per-trait (and per-set) output files.
#include "pheno/output_names.h"

#include <cstdio>

// The name as it can be shown in a message: control characters as \xNN.
static std::string printable(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02X", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void check_output_name(const std::string& name, const std::string& what) {
  bool bad = name.empty() || name == "." || name == "..";
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) bad = true;
  if (bad)
    throw what + " name '" + printable(name) +
        "' cannot be used in output file names (it must not be empty, '.' or '..', nor contain "
        "'/', '\\' or control characters).";
}

std::string trait_file_name(const std::string& prefix, const std::string& name,
                            const std::string& suffix, const std::string& what) {
  check_output_name(name, what);
  return prefix + "_" + name + suffix;
}
