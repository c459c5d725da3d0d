// Line-oriented text files with transparent gzip, and the small text helpers
// every reader uses.
#pragma once

#include <cstdint>
#include <fstream>
#include <ios>
#include <string>
#include <vector>

#include <boost/iostreams/filtering_stream.hpp>

#include "frame/log.h"

// One open text file (read or written), compressed on the fly when its name
// ends in ".gz" (and, for reading, when it starts with the gzip magic bytes).
// Every failure is thrown as "cannot read file : <name>" or
// "cannot write file : <name>"; a full disk or a corrupt gzip stream is never
// taken for a normal end.
class Files {
 public:
  bool is_gz = false;                          // the open file goes through a gzip filter
  bool read_mode = true;                       // last opened for reading (false: writing)
  std::ifstream infile;                        // plain input file (every read)
  std::ofstream outfile;                       // plain output file (every write)
  boost::iostreams::filtering_istream gz_in;   // gzip decompressor in front of infile
  boost::iostreams::filtering_ostream gz_out;  // gzip compressor in front of outfile
  std::string file_name;                       // name of the open file (for messages)

  Files() = default;
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;
  ~Files();

  void openForRead(const std::string& name, mstream& sout);
  void openForWrite(const std::string& name, mstream& sout);
  // Opens without compression with an explicit mode (binary outputs).
  void openMode(const std::string& name, std::ios_base::openmode mode, mstream& sout);
  // True when the name ends in ".gz" and (with check) the file starts with 0x1f 0x8b.
  bool isGzipped(const std::string& name, bool check);

  // Next line without its '\n' and without one trailing '\r'; false at the end.
  bool readLine(std::string& line);
  // Skips n whole lines (n <= 0: none).
  void ignoreLines(int n);

  template <class T>
  Files& operator<<(const T& v) {
    if (is_gz) {
      gz_out << v;
      if (!gz_out) write_failed();
    } else {
      outfile << v;
      if (!outfile) write_failed();
    }
    return *this;
  }
  Files& operator<<(std::ostream& (*manip)(std::ostream&)) {
    if (is_gz) {
      manip(gz_out);
      if (!gz_out) write_failed();
    } else {
      manip(outfile);
      if (!outfile) write_failed();
    }
    return *this;
  }

  // Raw native-endian values to outfile (never compressed).
  void writeBinMode(const std::vector<int32_t>& vals, mstream& sout);
  void writeBinMode(const std::vector<uint16_t>& vals, mstream& sout);

  // Closes the open file; an output is flushed (gzip trailer written) and
  // checked: a failure throws "cannot write file : <name>".
  void closeFile();

 private:
  [[noreturn]] void write_failed();
  [[noreturn]] void read_failed();
  void finish_output();
};

// Opens a plain stream; throws "cannot write file : <name>" (output) or
// "cannot read file : <name>" (input) on failure.
void openStream(std::ofstream& ofs, const std::string& name, std::ios_base::openmode mode,
                mstream& sout);
void openStream(std::ifstream& ifs, const std::string& name, std::ios_base::openmode mode,
                mstream& sout);
// Flushes and closes a stream opened by openStream for writing; throws
// "cannot write file : <name>" when any write or the close failed.
void closeStream(std::ofstream& ofs, const std::string& name);

// ------------------------------------------------ outputs never overwrite inputs
// The run records every file it reads; each output opened through Files,
// openStream or the log is checked against them first, so that no output
// truncates, overwrites or replaces an input (through another name, a
// symbolic or a hard link: files are compared by device and inode).
//
// Records a file the run reads; a name that does not exist is ignored.
void note_input_file(const std::string& name);
// Throws "output file '<name>' is the input file '<input>' ..." when the file
// of that name exists and is one of the recorded inputs.
void check_not_input(const std::string& name);
// Forgets every recorded input.
void clear_input_files();

// Fields of s split at any of the characters of delims. The first character is
// never a split point; adjacent delimiters give empty fields; one trailing
// delimiter adds no field.
std::vector<std::string> string_split(const std::string& s, const char* delims);
// Position of the first element equal to name, or -1.
int find_col(const std::vector<std::string>& list, const std::string& name);
// True when a begins with b.
bool startswith(const char* a, const char* b);
