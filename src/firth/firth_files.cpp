// Stored null Firth estimates: the ".firth" files (one line per chromosome:
// the chromosome, then the null coefficients) and the "_firth.list" that names
// them.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "firth/firth.h"
#include "frame/files.h"
#include "frame/run.h"
#include "frame/text_utils.h"
#include "models/null_models.h"
#include "pheno/pheno.h"
#include "pheno/prep.h"

using Eigen::VectorXd;

// Stores null Firth coefficients per phenotype and reads them back as start values. For writing,
// the writers are opened first, get_firth_est_allChr then runs the null fits chromosome by
// chromosome, and print_null_firth_info closes the writers and leaves a list pairing phenotype
// names with file paths. For reading, check_beta_start_firth turns such a list into firth_paths,
// and get_beta_start_firth later copies one chromosome's line into null_coefs. File names carry
// the phenotype index plus one, so opening and listing must number phenotypes alike.
std::string null_firth_file_name(const in_files& files, const param& params, int ph) {
  return files.out_file + "_" + std::to_string(ph + 1) + ".firth" + (params.gzip_output ? ".gz" : "");
}

// Values are rounded to 6 significant digits, so 0.123456789 is stored as 0.123457 and a
// coefficient read back is a close start value, not the exact estimate.
std::string null_firth_line(int chrom, const Eigen::Ref<const VectorXd>& beta) {
  std::ostringstream o;  // default format: 6 significant digits
  o << chrom;
  for (Eigen::Index j = 0; j < beta.size(); j++) o << " " << beta(j);
  o << "\n";
  return o.str();
}

void open_null_firth_files(const in_files& files, f_ests& fest, const param& params, mstream& sout) {
  fest.firth_writers.assign(params.n_pheno, nullptr);
  // Phenotypes that fail pheno_pass get a writer too, so firth_writers can be indexed by phenotype
  // number; the list leaves them out.
  for (int i = 0; i < params.n_pheno; i++) {
    fest.firth_writers[i] = std::make_shared<Files>();
    fest.firth_writers[i]->openForWrite(null_firth_file_name(files, params, i), sout);
  }
}

std::string print_null_firth_info(const in_files& files, f_ests& fest, const param& params, mstream& sout) {
  const std::string name = files.out_file + "_firth.list";
  std::ofstream list;
  openStream(list, name, std::ios::out, sout);
  for (int i = 0; i < params.n_pheno; i++) {
    if (!params.pheno_pass(i)) continue;
    list << files.pheno_names[i] << " " << get_fullpath(null_firth_file_name(files, params, i)) << "\n";
  }
  closeStream(list, name);
  // The writers are closed here, so this must run after the last chromosome has been written.
  // Resetting them makes a second call skip them.
  for (auto& w : fest.firth_writers) {
    if (w) w->closeFile();
    w.reset();
  }
  return name;
}

void check_beta_start_firth(const in_files& files, f_ests& fest, const param& params, mstream& sout) {
  const std::string& list = files.null_firth_file;
  fest.firth_paths.assign(params.n_pheno, std::string());
  std::vector<bool> seen(params.n_pheno, false);
  Files in;
  in.openForRead(list, sout);
  std::string line;
  while (in.readLine(line)) {
    const std::vector<std::string> f = string_split(line, "\t ");
    // Tabs and spaces both separate fields, so a path containing a space gives more than two
    // fields and is rejected here.
    if (f.size() != 2) throw "incorrectly formatted blup list file : " + list;
    const int ph = find_col(files.pheno_names, f[0]);
    // Names outside this analysis are skipped before their path is checked. A phenotype missing
    // from the list keeps an empty path, which get_beta_start_firth passes over.
    if (ph < 0) continue;
    if (seen[ph]) throw "phenotype '" + f[0] + "' appears more than once in file.";
    struct stat st;
    if (::stat(f[1].c_str(), &st) != 0) throw "file " + f[1] + " cannot be opened.";
    fest.firth_paths[ph] = f[1];
    seen[ph] = true;
  }
  in.closeFile();
}

void get_beta_start_firth(int chrom, f_ests* fest, int ncov, const param* params, mstream& sout) {
  for (int ph = 0; ph < params->n_pheno; ph++) {
    if (!params->pheno_pass(ph) || ph >= static_cast<int>(fest->firth_paths.size()) || fest->firth_paths[ph].empty())
      continue;
    Files in;  // read-only: the stored files are never written here
    in.openForRead(fest->firth_paths[ph], sout);
    std::string line;
    while (in.readLine(line)) {
      const std::vector<std::string> f = string_split(line, "\t ");
      if (f.empty() || f[0].empty()) throw std::string("error reading null firth estimates file");
      if (chrStrToInt(f[0], params->n_chrom) != chrom) continue;
      const int nvals = static_cast<int>(f.size()) - 1;
      // Fewer values than ncov are accepted: a line "3 0.5 -1.2" has nvals = 2 and fills rows 0
      // and 1, while later rows keep what they held. The second test keeps the writes inside
      // null_coefs.
      if (nvals > ncov || nvals > fest->null_coefs.rows())
        throw "file has more predictors than included in analysis (=" + std::to_string(nvals) + " vs " +
            std::to_string(ncov) + ")";
      for (int j = 0; j < nvals; j++) {
        const double v = convertDouble(f[j + 1], params, sout);
        if (v == params->missing_value_double) throw std::string("no missing values allowed in file");
        fest->null_coefs(j, ph) = v;
      }
      // The first line for the chromosome wins; with no such line the column of null_coefs is left
      // as it was.
      break;
    }
    in.closeFile();
  }
}

std::string get_firth_est_allChr(in_files& files, const filter& filters, ests& m_ests, f_ests& fest,
                                 phenodt& pheno_data, param& params, mstream& sout) {
  const int64_t t0 = system_clock_ns();
  sout << "   -computing and storing null Firth estimates for all chromosomes..." << std::flush;
  for (int c = 1; c <= params.n_chrom; c++) {
    if (params.verbose) sout << "chr" << c << "..." << std::flush;
    blup_read_chr(true, c, m_ests, files, filters, pheno_data, params, sout);
    if (params.trait_mode == 1) {
      fit_null_logistic(true, c, &params, &pheno_data, &m_ests, &files, sout, false);
      fit_null_firth(true, c, &fest, &pheno_data, &m_ests, &files, &params, sout);
    } else if (params.trait_mode == 3) {
      fit_null_cox(true, c, &params, &pheno_data, &m_ests, &files, sout, false);
      fit_null_firth_cox(true, c, &fest, &pheno_data, &m_ests, &files, &params, sout);
    }
  }
  const std::string list = print_null_firth_info(files, fest, params, sout);
  sout << "done (" << (system_clock_ns() - t0) / 1000000 << "ms) \n"
       << "    +written to file [" << list << "]\n";
  return list;
}
