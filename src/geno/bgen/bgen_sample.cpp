/*
 * Parses a sample file line by line into parallel vectors, one entry per sample in file order. The
 * first line fixes the field count for the rest, the first two lines are checked and dropped, and
 * each later line adds a key and, when asked for, an ID pair and a sex code. A malformed line
 * throws a std::string and leaves the vectors partly filled.
 */
#include "geno/bgen/bgen_sample.h"

#include <sstream>
#include <sys/stat.h>

#include "frame/files.h"

void read_bgen_sample_file(const std::string& name, const std::string& log_prefix,
                           std::vector<std::string>* keys, std::vector<int32_t>* sex,
                           std::vector<std::pair<std::string, std::string>>* fid_iid, mstream& sout) {
  struct stat st;
  std::string file = name;
  if (stat(file.c_str(), &st) != 0) file += ".gz";
  sout << log_prefix << file << "\n";

  Files in;
  in.openForRead(file, sout);
  keys->clear();
  if (sex) sex->clear();
  if (fid_iid) fid_iid->clear();
  std::string line, f1, f2, f3, f4;
  uint64_t nline = 0;
  size_t n_columns = 0;  // fields of the header line
  while (in.readLine(line)) {
    ++nline;
    // Every line has the header's fields: a line cut short would otherwise
    // give its sample an identifier made of what is left.
    size_t n_fields = 0;
    {
      // Counting needs its own stream, because extraction uses it up and the fields are read again
      // below.
      std::istringstream count(line);
      std::string w;
      while (count >> w) n_fields++;
    }
    if (nline == 1) n_columns = n_fields;
    std::istringstream fields(line);
    // A line with fewer than two fields, a blank one included, stops here before the count
    // comparison.
    if (!(fields >> f1 >> f2)) throw "incorrectly formatted sample file at line" + std::to_string(nline);
    if (nline > 1 && n_fields != n_columns)
      throw "incorrectly formatted sample file at line" + std::to_string(nline) + "\nline " +
          std::to_string(nline) + " of " + file + " has " + std::to_string(n_fields) + " fields, its header " +
          std::to_string(n_columns) + ".";
    if (nline == 1) {
      if (f1 != "ID_1" || f2 != "ID_2") throw std::string("header of the sample file must start with: ID_1 ID_2");
      continue;
    }
    if (nline == 2) {
      if (f1 != "0" || f2 != "0") throw std::string("second line of sample file must start with: 0 0.");
      continue;
    }
    keys->push_back(f1 + "_" + f2);
    if (fid_iid) fid_iid->emplace_back(f1, f2);
    // Without sex the fourth field is not looked at, so an unknown code there raises no error.
    if (!sex) continue;
    int32_t code = 0;
    // Both extractions must succeed: a line of three fields keeps code 0.
    if (fields >> f3 >> f4) {
      if (f4 == "1") code = 1;
      else if (f4 == "2") code = 2;
      else if (f4 != "0" && f4 != "NA") throw "unrecognized sex code in file : '" + f4 + "'";
    }
    sex->push_back(code);
  }
  in.closeFile();
}
