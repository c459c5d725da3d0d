// Outputs never replace inputs: an input named like an output of the run (the
// log, a result file, the prediction list, a level-0 temporary file), also
// through a symbolic link, stops the run with a message naming both files and
// is left as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "frame/files.h"
#include "support/run_binary.h"

namespace fs = std::filesystem;

namespace {

// Inputs are taken from the shared test data and copied or written into a scratch folder under the
// name of a future output. The program is then run on them as a separate process. Its exit status,
// its message and the bytes of the input afterwards show whether the input was kept.
std::string data(const std::string& name) { return std::string(QUORVEL_TEST_DATA) + "/" + name; }

// Binary mode keeps line ends as given, and the temporary stream closes when the statement ends,
// so the program started later sees the complete file. An existing file of that name is replaced.
void write_text(const std::string& name, const std::string& text) { std::ofstream(name, std::ios::binary) << text; }

// Phenotype file for the samples of the BGEN test data (IDs from its .sample).
std::string bgen_pheno() {
  std::ifstream in(data("bgen/d.sample"));
  std::string line, out = "FID IID y\n";
  // A .sample file starts with two header lines, the column names and the column types. Both are
  // skipped so that neither becomes a sample.
  std::getline(in, line);
  std::getline(in, line);
  int k = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string fid, iid;
    ls >> fid >> iid;
    // The values are fixed and varied without a random generator: 37 and 11 share no factor, so
    // the remainder runs through all of 0 to 10 before repeating. Samples 0, 1 and 2 get -1.1,
    // -0.1 and 0.9, and the range is -1.1 to 1.4.
    out += fid + " " + iid + " " + std::to_string((k * 37 % 11) * 0.25 - 1.1) + "\n";
    k++;
  }
  return out;
}

// One clash between an input and an output of the same run. The two names are equal when the input
// itself bears the output's name, and differ when it is a link to it. Both are relative to the
// scratch folder, because the message must quote each path in full.
struct clash_case {
  const char* what;
  const char* input;    // input file made in the scratch folder
  const char* output;   // the output of the run with the same file
  // Makes the input (and whatever else the run needs) and gives the options.
  std::function<std::vector<std::string>(const std::string& dir)> setup;
};

// Callers rely on the positions in this list: element 3 is the --bed prefix, and the last element
// is the --out prefix as long as no covariate file is given. With one, the covariate options are
// appended after it.
std::vector<std::string> step1_bed(const std::string& dir, const std::string& pheno, const std::string& covar = "") {
  std::vector<std::string> a = {"--step", "1", "--bed", data("pheno/geno"), "--phenoFile", pheno, "--bsize", "10",
                                "--out", dir + "/out"};
  if (!covar.empty()) {
    a.insert(a.end(), {"--covarFile", covar, "--covarColList", "age,sex"});
  }
  return a;
}

}  // namespace

TEST(OutputClash, InputsNamedLikeOutputsAreRefusedAndKept) {
  const std::vector<clash_case> cases = {
      {"phenotype file named like the log", "out.log", "out.log",
       [](const std::string& d) {
         // The file is a usable phenotype table, so its name is the reason to refuse it. The
         // prefix "out" gives the log name out.log.
         fs::copy_file(data("pheno/pheno_qt.txt"), d + "/out.log");
         return step1_bed(d, d + "/out.log");
       }},
      {"covariate file named like the log", "out.log", "out.log",
       [](const std::string& d) {
         fs::copy_file(data("pheno/covar.txt"), d + "/out.log");
         return step1_bed(d, data("pheno/pheno_qt.txt"), d + "/out.log");
       }},
      {"prediction list named like the log", "out.log", "out.log",
       [](const std::string& d) {
         // The y1.loco file named in the list is not created. The expected message is still the
         // one about the clash, so the clash has to be reported before that absence could stop the
         // run.
         write_text(d + "/out.log", "y1 " + d + "/y1.loco\n");
         return std::vector<std::string>{"--step", "2", "--bed", data("pheno/geno"), "--phenoFile",
                                         data("pheno/pheno_qt.txt"), "--phenoCol", "y1", "--pred",
                                         d + "/out.log", "--bsize", "10", "--out", d + "/out"};
       }},
      {"prediction file of the list named like the log", "out.log", "out.log",
       [](const std::string& d) {
         // Here the clash is one level down: --pred names an ordinary list, and the file named
         // inside that list is the future log. The list has to be read before the log is opened
         // for writing.
         write_text(d + "/pred.list", "y1 " + d + "/out.log\n");
         write_text(d + "/out.log", "FID_IID per0_per0\n1 0.5\n");
         return std::vector<std::string>{"--step", "2", "--bed", data("pheno/geno"), "--phenoFile",
                                         data("pheno/pheno_qt.txt"), "--phenoCol", "y1", "--pred",
                                         d + "/pred.list", "--bsize", "10", "--out", d + "/out"};
       }},
      {"BGEN sample file named like the log", "out.log", "out.log",
       [](const std::string& d) {
         fs::copy_file(data("bgen/d.sample"), d + "/out.log");
         // The phenotype file is made from the IDs in the BGEN sample file, so that the samples of
         // both inputs match.
         write_text(d + "/p.txt", bgen_pheno());
         return std::vector<std::string>{"--step", "1", "--bgen", data("bgen/d12_8.bgen"), "--sample",
                                         d + "/out.log", "--phenoFile", d + "/p.txt", "--bsize", "10",
                                         "--out", d + "/out"};
       }},
      {"BGEN index named like the log", "out.log", "out.log",
       [](const std::string& d) {
         // The index is given explicitly with --bgi, so an input under a name unrelated to the
         // .bgen file must be recognised as well.
         fs::copy_file(data("bgen/d12_8.bgen.bgi"), d + "/out.log");
         write_text(d + "/p.txt", bgen_pheno());
         return std::vector<std::string>{"--step", "1", "--bgen", data("bgen/d12_8.bgen"), "--sample",
                                         data("bgen/d.sample"), "--bgi", d + "/out.log", "--phenoFile",
                                         d + "/p.txt", "--bsize", "10", "--out", d + "/out"};
       }},
      {".bed reached through a symbolic link to the log", "g.bed", "out.log",
       [](const std::string& d) {
         fs::copy_file(data("pheno/geno.bed"), d + "/out.log");
         // The names g.bed and out.log differ but lead to the same file, so comparing path strings
         // would not find this clash.
         fs::create_symlink(d + "/out.log", d + "/g.bed");
         fs::copy_file(data("pheno/geno.bim"), d + "/g.bim");
         fs::copy_file(data("pheno/geno.fam"), d + "/g.fam");
         std::vector<std::string> a = step1_bed(d, data("pheno/pheno_qt.txt"));
         // Element 3 is the value of --bed. It is a prefix, which is why the .bim and .fam files
         // were copied under the same stem as the link.
         a[3] = d + "/g";
         return a;
       }},
      {"phenotype file named like a step-2 result", "out_y1.quorvel", "out_y1.quorvel",
       [](const std::string& d) {
         // A step 2 result is named from the output prefix and the phenotype, here out and y1. The
         // name therefore depends on the phenotype names as well as on the options.
         fs::copy_file(data("pheno/pheno_qt.txt"), d + "/out_y1.quorvel");
         return std::vector<std::string>{"--step", "2", "--bed", data("pheno/geno"), "--phenoFile",
                                         d + "/out_y1.quorvel", "--ignore-pred", "--bsize", "10", "--out",
                                         d + "/out"};
       }},
      {"stored null Firth estimates named like a step-2 result", "out_b1.quorvel", "out_b1.quorvel",
       [](const std::string& d) {
         write_text(d + "/out_b1.quorvel", "1 0.1 0.2 0.3 0.1 0.2\n");
         // As with the prediction list, the input is reached through a list: firth.list pairs b1
         // with a file that bears the name of b1's own result.
         write_text(d + "/firth.list", "b1 " + d + "/out_b1.quorvel\n");
         return std::vector<std::string>{"--step", "2", "--bed", data("step2/geno"), "--phenoFile",
                                         data("firth_e2e/pheno_bt.txt"), "--phenoColList", "b1", "--covarFile",
                                         data("step2/covar.txt"), "--bt", "--firth", "--approx", "--ignore-pred",
                                         "--use-null-firth", d + "/firth.list", "--bsize", "50", "--out",
                                         d + "/out"};
       }},
      {"covariate file named like the prediction list", "out_pred.list", "out_pred.list",
       [](const std::string& d) {
         fs::copy_file(data("pheno/covar.txt"), d + "/out_pred.list");
         return step1_bed(d, data("pheno/pheno_qt.txt"), d + "/out_pred.list");
       }},
      {"covariate file named like a LOCO file", "out_1.loco", "out_1.loco",
       [](const std::string& d) {
         fs::copy_file(data("pheno/covar.txt"), d + "/out_1.loco");
         return step1_bed(d, data("pheno/pheno_qt.txt"), d + "/out_1.loco");
       }},
      {"phenotype file named like a --lowmem temporary file", "tmp_l0_Y1", "tmp_l0_Y1",
       [](const std::string& d) {
         fs::copy_file(data("pheno/pheno_qt.txt"), d + "/tmp_l0_Y1");
         std::vector<std::string> a = step1_bed(d, d + "/tmp_l0_Y1");
         // The temporary file takes its name from --lowmem-prefix and not from --out, so the check
         // has to cover outputs outside the output prefix.
         a.insert(a.end(), {"--lowmem", "--lowmem-prefix", d + "/tmp"});
         return a;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Several cases create out.log in this folder with copy_file, which fails if the target
    // exists. The loop therefore needs scratch_dir to hand back an empty folder each time.
    const std::string dir = qtest::scratch_dir("clash");
    const std::vector<std::string> args = c.setup(dir);
    const std::string input = dir + "/" + c.input;
    const std::string before = qtest::read_file(input);
    // An empty input would make the later comparison pass even if the program had truncated the
    // file.
    ASSERT_FALSE(before.empty());
    const auto res = qtest::run_quorvel(args);
    EXPECT_EQ(res.status, 1) << res.output;
    // Both paths are part of the message. For the linked .bed, the output is out.log and the input
    // is g.bed, the name given by the user and not the target of the link.
    const std::string message = "ERROR: output file '" + dir + "/" + c.output + "' is the input file '" + input +
                                "' (the same file, perhaps through a link); writing it would destroy the input.\n";
    EXPECT_NE(res.output.find(message), std::string::npos) << res.output;
    EXPECT_EQ(qtest::read_file(input), before);
    EXPECT_TRUE(fs::exists(dir + "/" + c.output));
  }
}

// The same check inside one process: hard links too, and a new file is never
// taken for an input.
TEST(OutputClash, RecordedInputsByDeviceAndInode) {
  const std::string dir = qtest::scratch_dir("clash_unit");
  write_text(dir + "/in.txt", "x\n");
  // A hard link is a second name for the same inode, and a symbolic link leads to it. Recording
  // in.txt alone must therefore protect all three names.
  fs::create_hard_link(dir + "/in.txt", dir + "/hard.txt");
  fs::create_symlink(dir + "/in.txt", dir + "/soft.txt");
  write_text(dir + "/other.txt", "y\n");
  // The recorded inputs are state shared by the whole process. They are cleared before the test so
  // that earlier entries cannot matter, and again at the end so that none remain for later tests.
  clear_input_files();
  note_input_file(dir + "/in.txt");
  note_input_file(dir + "/absent.txt");  // ignored
  struct unit_case {
    const char* name;
    bool refused;
  };
  for (const unit_case& c : {unit_case{"in.txt", true}, unit_case{"hard.txt", true}, unit_case{"soft.txt", true},
                             unit_case{"other.txt", false}, unit_case{"absent.txt", false},
                             unit_case{"new.txt", false}}) {
    std::string err;
    try {
      // The check is tried by itself first and then through openStream, which must refuse exactly
      // the same names.
      check_not_input(dir + "/" + c.name);
    } catch (const std::string& e) {
      err = e;
    }
    EXPECT_EQ(!err.empty(), c.refused) << c.name << ": " << err;
    std::ofstream out;
    mstream sout;
    try {
      // For accepted names this creates absent.txt and new.txt, which did not exist before. Append
      // mode leaves the text of an existing file such as other.txt in place.
      openStream(out, dir + "/" + c.name, std::ios::out | std::ios::app, sout);
      EXPECT_FALSE(c.refused) << c.name;
    } catch (const std::string&) {
      EXPECT_TRUE(c.refused) << c.name;
    }
  }
  clear_input_files();
  // The protected file was tried under three names; its unchanged text shows that no attempt wrote
  // to it.
  EXPECT_EQ(qtest::read_file(dir + "/in.txt"), "x\n");
}

// Step 1 refuses an output prefix with a blank: the prediction list could not
// be read back.
TEST(OutputClash, Step1OutputPrefixWithBlank) {
  const std::string dir = qtest::scratch_dir("clash_blank");
  for (const char* out : {"a b", "a\tb"}) {
    std::vector<std::string> args = step1_bed(dir, data("pheno/pheno_qt.txt"));
    // No covariate file is given, so the last element is the --out value. With the prefix "a b", a
    // list line such as "y1 dir/a b_1.loco" would break into three fields instead of two.
    args.back() = dir + "/" + out;
    const auto res = qtest::run_quorvel(args);
    EXPECT_EQ(res.status, 1) << res.output;
    EXPECT_NE(res.output.find("ERROR: the output prefix given with --out ('" + dir + "/" + out +
                              "') must not contain blanks in step 1: the prediction list separates its fields "
                              "with blanks.\n"),
              std::string::npos)
        << res.output;
    // The refusal must come before the prediction list is created.
    EXPECT_FALSE(fs::exists(dir + "/" + std::string(out) + "_pred.list"));
  }
}
