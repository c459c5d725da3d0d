/*
 * Reads and writes files through one interface, plain or gzip, and reports failures as thrown
 * std::string messages, except for binary vector writes, which end the process. Opening sets the
 * mode flags and, for gzip, builds a filter chain over infile or outfile; closing takes the chain
 * down before the file beneath it. A process-wide list of noted inputs is compared with each
 * output before it is opened, so inputs must be noted before outputs are opened.
 */
#include "frame/files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <boost/iostreams/filter/gzip.hpp>

namespace bio = boost::iostreams;

// Buffer of the gzip filters and of the device behind them.
static constexpr std::streamsize kGzBuffer = 4096;

// Device between the gzip compressor and outfile. A failed write (full disk)
// throws, which puts gz_out in its bad state; Boost's own std::ostream device
// would instead retry the failed write for ever.
namespace {
// Holds a plain pointer and owns nothing: the chain keeps a copy of this struct, so the ofstream
// must outlive the chain.
struct checked_sink {
  typedef char char_type;
  typedef bio::sink_tag category;
  std::ofstream* out;
  std::streamsize write(const char* s, std::streamsize n) {
    out->write(s, n);
    if (!*out) throw std::ios_base::failure("write failed");
    return n;
  }
};
}  // namespace

Files::~Files() {
  // An output still open is finished (gzip trailer) and closed; errors ignored.
  try {
    // The chain goes before outfile closes, because resetting it pushes the last compressed bytes
    // into outfile. Each reset has its own try, so an exception neither leaves the destructor nor
    // skips the closes below.
    if (is_gz && !read_mode && !gz_out.empty()) gz_out.reset();
  } catch (...) {
  }
  try {
    if (is_gz && read_mode && !gz_in.empty()) gz_in.reset();
  } catch (...) {
  }
  if (outfile.is_open()) outfile.close();
  if (infile.is_open()) infile.close();
}

namespace {

struct input_file {
  dev_t dev;         // device of the file
  ino_t ino;         // inode of the file
  std::string name;  // name the run was given (for messages)
};

// Guards the list below, which is built on first use and shared by the whole process.
std::mutex inputs_mutex;
std::vector<input_file>& input_files() {
  static std::vector<input_file> files;
  return files;
}

}  // namespace

void note_input_file(const std::string& name) {
  // stat follows symbolic links, so the device and inode recorded are those of the target.
  struct stat st;
  if (name.empty() || ::stat(name.c_str(), &st) != 0) return;
  std::lock_guard<std::mutex> lock(inputs_mutex);
  // A file noted twice, even under another name, keeps its first name for messages.
  for (const auto& f : input_files())
    if (f.dev == st.st_dev && f.ino == st.st_ino) return;
  input_files().push_back({st.st_dev, st.st_ino, name});
}

void check_not_input(const std::string& name) {
  struct stat st;
  if (name.empty() || ::stat(name.c_str(), &st) != 0) return;  // a new file replaces nothing
  std::lock_guard<std::mutex> lock(inputs_mutex);
  for (const auto& f : input_files())
    if (f.dev == st.st_dev && f.ino == st.st_ino)
      throw "output file '" + name + "' is the input file '" + f.name +
          "' (the same file, perhaps through a link); writing it would destroy the input.\n"
          "Choose another output prefix with --out (or another --lowmem-prefix), or rename the input.";
}

void clear_input_files() {
  std::lock_guard<std::mutex> lock(inputs_mutex);
  input_files().clear();
}

// Both helpers build their message from file_name, so the open methods set it before they can
// fail.
void Files::write_failed() { throw "cannot write file : " + file_name; }

void Files::read_failed() { throw "cannot read file : " + file_name; }

bool Files::isGzipped(const std::string& name, bool check) {
  // Extension of the last path component, from its last '.' on (case-sensitive).
  size_t slash = name.find_last_of('/');
  // Only the last component counts: "x.gz/data" has no extension, and "a.gz.txt" has ".txt", so
  // both are plain.
  std::string base = (slash == std::string::npos) ? name : name.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot == std::string::npos || base.compare(dot, std::string::npos, ".gz") != 0)
    return false;
  if (!check) return true;

  std::ifstream probe(name, std::ios::in | std::ios::binary);
  if (!probe.is_open()) throw "cannot read file : " + name;
  unsigned char magic[2] = {0, 0};
  probe.read(reinterpret_cast<char*>(magic), 2);
  // A file shorter than two bytes cannot hold the magic and is read as plain text, whatever its
  // name.
  bool two = (probe.gcount() == 2);
  probe.close();
  return two && magic[0] == 0x1f && magic[1] == 0x8b;
}

void Files::openForRead(const std::string& name, mstream& sout) {
  read_mode = true;
  file_name = name;
  is_gz = isGzipped(name, true);
  infile.clear();
  if (is_gz) {
    infile.open(name, std::ios::in | std::ios::binary);
    if (!infile.is_open()) read_failed();
    gz_in.push(bio::gzip_decompressor(15, kGzBuffer));
    // The device is pushed last, which completes the chain. The chain refers to infile itself, so
    // infile must stay open until gz_in is reset.
    gz_in.push(infile, kGzBuffer);
  } else {
    infile.open(name, std::ios::in);
    if (!infile.is_open()) read_failed();
  }
}

void Files::openForWrite(const std::string& name, mstream& sout) {
  // Checked before the open, since truncation would already have emptied an input.
  check_not_input(name);
  read_mode = false;
  file_name = name;
  // The name alone decides here: the file may not exist yet, and old contents are about to be
  // discarded.
  is_gz = isGzipped(name, false);
  outfile.clear();
  if (is_gz) {
    outfile.open(name, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!outfile.is_open()) write_failed();
    gz_out.push(bio::gzip_compressor(bio::gzip_params(), kGzBuffer));
    gz_out.push(checked_sink{&outfile}, kGzBuffer);
  } else {
    outfile.open(name, std::ios::out | std::ios::trunc);
    if (!outfile.is_open()) write_failed();
  }
}

void Files::openMode(const std::string& name, std::ios_base::openmode mode, mstream& sout) {
  file_name = name;
  // A mode with both in and out takes the write branch, including the input check.
  if (mode & std::ios::out) {
    check_not_input(name);
    read_mode = false;
    outfile.clear();
    outfile.open(name, mode);
    if (!outfile.is_open()) write_failed();
  } else {
    read_mode = true;
    infile.clear();
    infile.open(name, mode);
    if (!infile.is_open()) read_failed();
  }
}

bool Files::readLine(std::string& line) {
  std::istream& in = is_gz ? static_cast<std::istream&>(gz_in) : infile;
  // A last line without '\n' still counts: "a\nb" gives "a", then "b", then false.
  if (!std::getline(in, line)) {
    // A failing read (corrupt or truncated compressed data, I/O error) is an
    // error; only a clean end of file ends the loop of the caller.
    if (in.bad() || !in.eof()) read_failed();
    return false;
  }
  if (in.bad()) read_failed();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

void Files::ignoreLines(int n) {
  std::istream& in = is_gz ? static_cast<std::istream&>(gz_in) : infile;
  for (int i = 0; i < n; i++) {
    // The maximum count means no length limit. Running out of lines just stops the loop, while a
    // bad stream throws.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    if (in.bad()) read_failed();
    if (!in) break;
  }
}

template <class V>
static void write_bin(std::ofstream& out, const std::vector<V>& vals, mstream& sout) {
  out.write(reinterpret_cast<const char*>(vals.data()),
            static_cast<std::streamsize>(vals.size() * sizeof(V)));
  if (out.fail() || out.bad()) {
    // Reports to the log and ends the process with status 1, so callers cannot catch this failure.
    sout << "ERROR: Cannot write values to file.\n";
    sout << std::flush;
    std::exit(1);
  }
}

void Files::writeBinMode(const std::vector<int32_t>& vals, mstream& sout) {
  write_bin(outfile, vals, sout);
}

void Files::writeBinMode(const std::vector<uint16_t>& vals, mstream& sout) {
  write_bin(outfile, vals, sout);
}

void Files::finish_output() {
  // Failures are gathered in ok and thrown last, so outfile is closed even when the compressor
  // failed.
  bool ok = true;
  if (is_gz && !gz_out.empty()) {
    // Resetting the chain flushes the compressor and writes the gzip trailer.
    try {
      gz_out.flush();
      if (!gz_out) ok = false;
      gz_out.reset();
    } catch (...) {
      ok = false;
    }
  }
  if (outfile.is_open()) {
    outfile.flush();
    if (!outfile) ok = false;
    // Closing can fail too, so the state is tested again afterwards.
    outfile.close();
    if (!outfile) ok = false;
  }
  if (!ok) write_failed();
}

void Files::closeFile() {
  // Input needs no flush or final check. A second call does nothing, as the chain is empty and the
  // file closed.
  if (read_mode) {
    if (is_gz && !gz_in.empty()) gz_in.reset();
    if (infile.is_open()) infile.close();
  } else {
    finish_output();
  }
}

void openStream(std::ofstream& ofs, const std::string& name, std::ios_base::openmode mode,
                mstream& sout) {
  check_not_input(name);
  ofs.clear();
  ofs.open(name, mode | std::ios::out);
  if (!ofs.is_open()) throw "cannot write file : " + name;
}

void openStream(std::ifstream& ifs, const std::string& name, std::ios_base::openmode mode,
                mstream& sout) {
  ifs.clear();
  ifs.open(name, mode | std::ios::in);
  if (!ifs.is_open()) throw "cannot read file : " + name;
}

void closeStream(std::ofstream& ofs, const std::string& name) {
  // Taken before the flush, so a write that failed earlier is reported even if the stream is no
  // longer open.
  bool ok = static_cast<bool>(ofs);
  if (ofs.is_open()) {
    ofs.flush();
    ok = ok && static_cast<bool>(ofs);
    ofs.close();
    ok = ok && static_cast<bool>(ofs);
  }
  if (!ok) throw "cannot write file : " + name;
}

std::vector<std::string> string_split(const std::string& s, const char* delims) {
  std::vector<std::string> out;
  // The search stops at a NUL character, as for a C string.
  size_t len = std::strlen(s.c_str());
  if (len == 0) return out;
  std::string t(s.data(), len);
  size_t start = 0;
  // Searching from 1 keeps a leading delimiter in the first field: ",a,,b," split at "," gives
  // ",a", "" and "b".
  size_t pos = t.find_first_of(delims, 1);
  while (pos != std::string::npos) {
    out.emplace_back(t, start, pos - start);
    start = pos + 1;
    pos = t.find_first_of(delims, start);
  }
  // After a trailing delimiter start equals the size, so no empty field is added.
  if (start < t.size()) out.emplace_back(t, start, std::string::npos);
  return out;
}

int find_col(const std::vector<std::string>& list, const std::string& name) {
  for (size_t i = 0; i < list.size(); i++)
    if (list[i] == name) return static_cast<int>(i);
  return -1;
}

// An empty b matches everything; an a shorter than b differs at its terminating NUL, where the
// comparison stops.
bool startswith(const char* a, const char* b) { return std::strncmp(a, b, std::strlen(b)) == 0; }
