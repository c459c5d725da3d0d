// Text files with transparent gzip: compression decided by name and magic
// bytes, line handling, and every read or write failure reported by name.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frame/files.h"
#include "support/run_binary.h"

namespace {

// Collects the lines as readLine returns them, without line ends. Errors thrown on opening or
// reading pass through to the caller, which the corrupt-file test relies on.
std::vector<std::string> read_all(const std::string& name) {
  mstream sout;
  Files f;
  f.openForRead(name, sout);
  std::vector<std::string> lines;
  std::string line;
  while (f.readLine(line)) lines.push_back(line);
  f.closeFile();
  return lines;
}

// Binary mode keeps carriage returns, byte-order marks and gzip bytes exactly as given.
void write_raw(const std::string& name, const std::string& bytes) {
  std::ofstream o(name, std::ios::binary);
  o << bytes;
}

// Decompresses with zlib directly (independent of the Boost filters).
std::string zlib_gunzip(const std::string& name) {
  gzFile g = gzopen(name.c_str(), "rb");
  std::string out;
  char buf[4096];
  // Signed because gzread returns -1 on an error; the loop ends there as it does at the end of the
  // data.
  int n;
  while ((n = gzread(g, buf, sizeof(buf))) > 0) out.append(buf, n);
  gzclose(g);
  return out;
}

// Compresses with zlib directly.
void zlib_gzip(const std::string& name, const std::string& text) {
  gzFile g = gzopen(name.c_str(), "wb");
  gzwrite(g, text.data(), static_cast<unsigned>(text.size()));
  // gzclose writes out the pending data and the gzip trailer, so the file is complete only after
  // this call.
  gzclose(g);
}

// Returns the message of a thrown std::string, or an empty text if nothing was thrown. Exceptions
// of other types are not caught, so they fail the calling test.
std::string thrown_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::string& s) {
    return s;
  }
  return "";
}

}  // namespace

TEST(Files, GzipRoundTripIsValidGzip) {
  const std::string dir = qtest::scratch_dir("files_gz");
  const std::string name = dir + "/out.txt.gz";
  std::string expect;
  {
    mstream sout;
    Files f;
    f.openForWrite(name, sout);
    for (int i = 0; i < 20000; i++) {
      f << "line " << i << " " << 0.5 * i << "\n";
      expect += "line " + std::to_string(i) + " ";
      // A default stream formats doubles as the writer is expected to, 0.5 as "0.5";
      // std::to_string would give "0.500000".
      std::ostringstream v;
      v << 0.5 * i;
      expect += v.str() + "\n";
    }
    // The file is read back below, so it has to be closed first.
    f.closeFile();
  }
  const std::string raw = qtest::read_file(name);
  ASSERT_GE(raw.size(), 2u);
  // gzread passes data that are not gzip through unchanged, so the decompressed text alone would
  // not prove compression; the two magic bytes do.
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0x8b);
  EXPECT_EQ(zlib_gunzip(name), expect);

  auto lines = read_all(name);
  ASSERT_EQ(lines.size(), 20000u);
  EXPECT_EQ(lines[0], "line 0 0");
  EXPECT_EQ(lines[19999], "line 19999 9999.5");

  // Output finished by the destructor alone is still a complete gzip file.
  const std::string name2 = dir + "/nodclose.gz";
  {
    mstream sout;
    Files f;
    f.openForWrite(name2, sout);
    f << "a\nb\n";
  }
  EXPECT_EQ(zlib_gunzip(name2), "a\nb\n");
}

TEST(Files, CompressionFollowsNameAndMagicBytes) {
  const std::string dir = qtest::scratch_dir("files_names");
  // gzip data under a ".gz" name is decompressed (written by zlib itself).
  zlib_gzip(dir + "/z.gz", "x y\nz\n");
  EXPECT_EQ(read_all(dir + "/z.gz"), (std::vector<std::string>{"x y", "z"}));
  // Plain text under a ".gz" name is read as plain text.
  write_raw(dir + "/plain.gz", "p q\nr\n");
  EXPECT_EQ(read_all(dir + "/plain.gz"), (std::vector<std::string>{"p q", "r"}));
  // gzip data under another name, or an upper-case extension, is read raw.
  std::filesystem::copy_file(dir + "/z.gz", dir + "/z.txt");
  std::filesystem::copy_file(dir + "/z.gz", dir + "/z.GZ");
  // The first byte of the first line is still the gzip magic byte, which shows that nothing was
  // decompressed.
  for (const char* n : {"/z.txt", "/z.GZ"}) {
    auto lines = read_all(dir + n);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(static_cast<unsigned char>(lines[0][0]), 0x1f) << n;
  }
  // Writing: only the name decides; an existing file is truncated.
  mstream sout;
  Files f;
  // The old text is longer than the new one, so any bytes left from it would show in the
  // comparison.
  write_raw(dir + "/w.txt", "old content that is longer\n");
  f.openForWrite(dir + "/w.txt", sout);
  f << "new\n";
  f.closeFile();
  EXPECT_EQ(qtest::read_file(dir + "/w.txt"), "new\n");
  // A one-byte ".gz" file is not gzip.
  write_raw(dir + "/one.gz", "\x1f");
  // With true the content is checked as well as the name. With false the name alone decides, so a
  // missing file counts as gzip, and a ".gz" in a directory name does not count.
  EXPECT_FALSE(f.isGzipped(dir + "/one.gz", true));
  EXPECT_TRUE(f.isGzipped(dir + "/missing.gz", false));
  EXPECT_FALSE(f.isGzipped(dir + "/dir.gz/file", false));
}

TEST(Files, LineEndsAndSkipping) {
  const std::string dir = qtest::scratch_dir("files_lines");
  // CRLF line ends lose their carriage return (one only); the last line
  // needs no line feed; an empty file has no line.
  write_raw(dir + "/crlf.txt", "FID IID\r\na b\r\r\nlast");
  // The second line is "a b" with two carriage returns before the line feed; one is removed and
  // the other stays as data.
  EXPECT_EQ(read_all(dir + "/crlf.txt"), (std::vector<std::string>{"FID IID", "a b\r", "last"}));
  zlib_gzip(dir + "/crlf.gz", "h1\r\nv1\r\n");
  EXPECT_EQ(read_all(dir + "/crlf.gz"), (std::vector<std::string>{"h1", "v1"}));
  write_raw(dir + "/empty.txt", "");
  EXPECT_TRUE(read_all(dir + "/empty.txt").empty());

  write_raw(dir + "/skip.txt", "header\nl1\nl2\n");
  for (int n : {-1, 0, 1, 2}) {
    mstream sout;
    Files f;
    f.openForRead(dir + "/skip.txt", sout);
    f.ignoreLines(n);
    std::string line;
    ASSERT_TRUE(f.readLine(line));
    // Indexed by n + 1: -1 and 0 skip nothing, 1 skips the header and 2 also skips "l1".
    const char* expect[] = {"header", "header", "l1", "l2"};
    EXPECT_EQ(line, expect[n + 1]) << n;
  }
}

// A UTF-8 byte-order mark at the start of a text file is skipped, plain or
// compressed; the same bytes later in the file are data.
TEST(Files, ByteOrderMarkIsSkipped) {
  const std::string dir = qtest::scratch_dir("files_bom");
  const std::string bom = "\xEF\xBB\xBF";
  struct bom_case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  // A file holding only the mark has one empty line, whereas an empty file has none. Of two marks
  // only the first is removed, and a file that starts with just the first two bytes of the mark
  // must keep them.
  const std::vector<bom_case> cases = {
      {"bom.txt", bom + "FID IID\na b\n", {"FID IID", "a b"}},
      {"bom_crlf.txt", bom + "FID IID\r\na b\r\n", {"FID IID", "a b"}},
      {"bom_only.txt", bom, {""}},
      {"bom_later.txt", "FID IID\n" + bom + "a b\n", {"FID IID", bom + "a b"}},
      {"bom_twice.txt", bom + bom + "x\n", {bom + "x"}},
      {"no_bom.txt", "\xEF\xBBx\n", {"\xEF\xBBx"}},
  };
  for (const auto& c : cases) {
    write_raw(dir + "/" + c.name, c.text);
    EXPECT_EQ(read_all(dir + "/" + c.name), c.lines) << c.name;
    zlib_gzip(dir + "/" + c.name + ".gz", c.text);
    EXPECT_EQ(read_all(dir + "/" + c.name + ".gz"), c.lines) << c.name << ".gz";
  }
}

TEST(Files, FailuresNameTheFile) {
  const std::string dir = qtest::scratch_dir("files_fail");
  mstream sout;
  // Opening for reading fails with the same message whether the name asks for gzip or not; the
  // write cases below use a directory that does not exist.
  for (const std::string& n : {dir + "/missing.txt", dir + "/missing.gz"}) {
    Files f;
    EXPECT_EQ(thrown_text([&] { f.openForRead(n, sout); }), "cannot read file : " + n);
  }
  for (const std::string& n : {dir + "/nodir/out.txt", dir + "/nodir/out.gz"}) {
    Files f;
    EXPECT_EQ(thrown_text([&] { f.openForWrite(n, sout); }), "cannot write file : " + n);
  }
  std::ofstream ofs;
  std::ifstream ifs;
  EXPECT_EQ(thrown_text([&] { openStream(ofs, dir + "/nodir/b", std::ios::binary, sout); }),
            "cannot write file : " + dir + "/nodir/b");
  EXPECT_EQ(thrown_text([&] { openStream(ifs, dir + "/none", std::ios::binary, sout); }),
            "cannot read file : " + dir + "/none");
}

TEST(Files, CorruptOrTruncatedGzipIsAnError) {
  const std::string dir = qtest::scratch_dir("files_corrupt");
  std::string text;
  // Multiplying by 7919 modulo 10007 scatters the numbers, so the text does not shrink to a few
  // bytes and the damage below falls inside the compressed data.
  for (int i = 0; i < 5000; i++) text += "variant_" + std::to_string(i * 7919 % 10007) + " A C\n";
  zlib_gzip(dir + "/good.gz", text);
  std::string bytes = qtest::read_file(dir + "/good.gz");
  ASSERT_GT(bytes.size(), 1000u);

  std::string corrupt = bytes;
  // Overwrites 40 bytes well past the gzip header, so the file still looks like gzip and the error
  // has to come from decompression.
  for (size_t i = 300; i < 340; i++) corrupt[i] = static_cast<char>(0xff);
  write_raw(dir + "/corrupt.gz", corrupt);
  write_raw(dir + "/truncated.gz", bytes.substr(0, bytes.size() / 2));
  // The last four bytes of a gzip file store the length of the text. Cutting them leaves all the
  // compressed data intact, so only a reader that insists on a full trailer reports this file.
  write_raw(dir + "/notrailer.gz", bytes.substr(0, bytes.size() - 4));

  for (const char* n : {"/corrupt.gz", "/truncated.gz", "/notrailer.gz"}) {
    // read_all runs from opening to closing, so the error counts at whichever step it appears.
    EXPECT_EQ(thrown_text([&] { read_all(dir + n); }), "cannot read file : " + dir + n) << n;
  }
}

// Every write to /dev/full fails with "no space left", which stands in for a full disk; the test
// is skipped where the device does not exist.
TEST(Files, FullDiskIsAWriteError) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string dir = qtest::scratch_dir("files_full");
  // A ".gz" name that leads to the full device.
  std::filesystem::create_symlink("/dev/full", dir + "/full.gz");
  for (const std::string& n : {std::string("/dev/full"), dir + "/full.gz"}) {
    mstream sout;
    Files f;
    std::string err = thrown_text([&] {
      f.openForWrite(n, sout);
      // Enough text to overflow the stream buffers, so the failure may come before the close. The
      // lambda covers opening, writing and closing, and the message must be the same for each.
      for (int i = 0; i < 100000; i++) f << "some result line " << i << "\n";
      f.closeFile();
    });
    EXPECT_EQ(err, "cannot write file : " + n);
  }
  // A short write is only seen when the data reach the device: on close.
  mstream sout;
  Files f;
  f.openForWrite("/dev/full", sout);
  f << "x\n";
  // Two bytes stay in the buffer until closeFile flushes them, so closing must check the stream or
  // the loss would go unnoticed.
  EXPECT_EQ(thrown_text([&] { f.closeFile(); }), "cannot write file : /dev/full");

  std::ofstream ofs;
  openStream(ofs, "/dev/full", std::ios::binary, sout);
  ofs << "data";
  // closeStream gives the same guarantee for a plain ofstream, with the name passed in because the
  // stream does not keep it.
  EXPECT_EQ(thrown_text([&] { closeStream(ofs, "/dev/full"); }), "cannot write file : /dev/full");
}

TEST(Files, BinaryValuesAreRawNativeBytes) {
  const std::string dir = qtest::scratch_dir("files_bin");
  mstream sout;
  Files f;
  f.openMode(dir + "/v.bin", std::ios::out | std::ios::binary, sout);
  f.writeBinMode(std::vector<int32_t>{1, -2}, sout);
  f.writeBinMode(std::vector<uint16_t>{65535, 258}, sout);
  f.closeFile();
  const std::string b = qtest::read_file(dir + "/v.bin");
  // The length 12 is given because the text contains zero bytes, which would otherwise end it. The
  // values are in little-endian order: -2 is fe ff ff ff and 258 (0x0102) is 02 01.
  const std::string expect("\x01\x00\x00\x00\xfe\xff\xff\xff\xff\xff\x02\x01", 12);
  EXPECT_EQ(b, expect);
}

TEST(TextHelpers, StringSplit) {
  struct Case {
    std::string s;
    const char* delims;
    std::vector<std::string> fields;
  };
  // A delimiter at the very start stays in the first field, and a single one at the end adds no
  // field: "a b " gives two fields, but "a b" with two trailing spaces gives a third, empty one.
  // Repeated delimiters inside the text give empty fields. A zero byte ends the text, so "c d"
  // after it is ignored.
  const std::vector<Case> cases = {
      {"", "\t ", {}},
      {"a", "\t ", {"a"}},
      {" ", " ", {" "}},
      {"\ta", "\t ", {"\ta"}},
      {" a b", " ", {" a", "b"}},
      {"a\tb\t", "\t ", {"a", "b"}},
      {"a b ", " ", {"a", "b"}},
      {"a b  ", " ", {"a", "b", ""}},
      {"a  b", " ", {"a", "", "b"}},
      {"a\t\tb", "\t ", {"a", "", "b"}},
      {"a,,b", ",", {"a", "", "b"}},
      {"x,y\tz w", "\t ,", {"x", "y", "z", "w"}},
      {std::string("a b\0c d", 7), " ", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(string_split(c.s, c.delims), c.fields) << "[" << c.s << "]";
}

// find_col returns the zero-based position of the first match, 2 for the repeated "y", and -1 if
// there is none; case matters. An empty prefix matches, and a prefix longer than the text does
// not.
TEST(TextHelpers, FindColAndStartswith) {
  EXPECT_EQ(find_col({}, "a"), -1);
  EXPECT_EQ(find_col({"FID", "IID", "y", "y"}, "y"), 2);
  EXPECT_EQ(find_col({"FID", "IID"}, "Y"), -1);
  EXPECT_TRUE(startswith("abc", ""));
  EXPECT_TRUE(startswith("abc", "ab"));
  EXPECT_FALSE(startswith("ab", "abc"));
  EXPECT_FALSE(startswith("abc", "b"));
}
