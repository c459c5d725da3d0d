// Step-2 result files: names, layouts (one file per trait, one file for all
// traits with its trait dictionary, QLB), header lines, the variant prefixes
// that start every result line, and the closing summary of the run.
#include <string>

#include "run/data.h"
#include "multitrait/mtests.h"
#include "ordinal/multiphen.h"
#include "pheno/output_names.h"
#include "step2/step2.h"

namespace {

// "CHROM ... A1FREQ [A1FREQ_CASES A1FREQ_CONTROLS] [INFO] N [N_CASES N_CONTROLS] "
std::string header_common(const param* params) {
  // Each piece ends in a space because the callers append the next column name directly. The two
  // conditions are the ones add_frequency_fields applies to the values, so a change here needs the
  // same change there, or the columns shift against the header.
  std::string s = "CHROM GENPOS ID ALLELE0 ALLELE1 A1FREQ ";
  if (params->af_cc) s += "A1FREQ_CASES A1FREQ_CONTROLS ";
  if (params->dosage_mode && !params->build_masks) s += "INFO ";
  s += "N ";
  if (params->af_cc) s += "N_CASES N_CONTROLS ";
  return s;
}

}  // namespace

// The order of the tests decides the layout: split files take the single-trait header even when
// multiphen or trait_set is on, and multiphen comes before trait_set.
std::string print_header_output(const param* params) {
  if (params->multiphen && !params->split_by_pheno) return print_header_output_all_multiphen(params);
  if (params->split_by_pheno) return print_header_output_single(params);
  if (params->trait_set) return print_header_output_all_multitrait(params);
  return print_header_output_all(params);
}

std::string print_header_output_single(const param* params) {
  return header_common(params) + "TEST BETA SE CHISQ LOG10P EXTRA\n";
}

std::string print_header_output_all(const param* params) {
  // The shared columns appear once, then four columns per trait numbered from 1. Two traits give
  // "... TEST BETA.Y1 SE.Y1 CHISQ.Y1 LOG10P.Y1 BETA.Y2 SE.Y2 CHISQ.Y2 LOG10P.Y2 EXTRA", the order
  // in which print_sum_stats_all writes its pieces.
  std::string s = header_common(params) + "N_RR N_RA N_AA TEST";
  for (int i = 1; i <= params->n_pheno; i++) {
    const std::string k = std::to_string(i);
    s += " BETA.Y" + k + " SE.Y" + k + " CHISQ.Y" + k + " LOG10P.Y" + k;
  }
  return s + " EXTRA\n";
}

// Of the 22 columns, print_sum_stats_head_qlb fills the first eight (Name to Model) and
// print_sum_stats_qlb the other fourteen, so the three must change together.
std::string print_header_output_qlb() {
  return "Name\tChr\tPos\tRef\tAlt\tTrait\tCohort\tModel\tEffect\tLCI_Effect\tUCI_Effect\tPval\tAAF\t"
         "Num_Cases\tCases_Ref\tCases_Het\tCases_Alt\tNum_Controls\tControls_Ref\tControls_Het\t"
         "Controls_Alt\tInfo\n";
}

std::string print_sum_stats_head(int snp_index, const std::vector<snp>& snpinfo) {
  const snp& s = snpinfo[snp_index];
  std::string out;
  out.reserve(32 + s.id.size() + s.allele1.size() + s.allele2.size());
  append_sum_stats_head(out, snp_index, snpinfo);
  return out;
}

// Appends without clearing out, so a caller can go on filling one buffer. The closing space is
// required: add_frequency_fields writes its first value without a separator.
void append_sum_stats_head(std::string& out, int snp_index, const std::vector<snp>& snpinfo) {
  const snp& s = snpinfo[snp_index];
  out += std::to_string(s.chrom);
  out += ' ';
  out += std::to_string(s.physpos);
  out += ' ';
  out += s.id;
  out += ' ';
  out += s.allele1;
  out += ' ';
  out += s.allele2;
  out += ' ';
}

// Unlike the space-separated prefix, this one puts the variant name first and holds the trait and
// the model, so it cannot be shared between traits. It ends in a tab because print_sum_stats_qlb
// starts directly with the effect.
std::string print_sum_stats_head_qlb(int snp_index, const std::string& trait_name,
                                     const std::string& model, const std::vector<snp>& snpinfo,
                                     const param* params) {
  const snp& s = snpinfo[snp_index];
  return s.id + "\t" + std::to_string(s.chrom) + "\t" + std::to_string(s.physpos) + "\t" + s.allele1 +
         "\t" + s.allele2 + "\t" + trait_name + "\t" + params->cohort_name + "\t" + model + "\t";
}

void Data::setup_output(Files* ofile, std::string& out, std::vector<std::shared_ptr<Files>>& ofile_split,
                        std::vector<std::string>& out_split) {
  // LD runs set up their own output and need neither the association header nor the trait
  // dictionary.
  if (params.compute_corr) return setup_ld_output(ofile);
  // Runs that build masks open their files with the "##MASKS=<...>" line.
  const std::string header = mask_header_line(bm, params) +
                             (params.qlb_out ? print_header_output_qlb() : print_header_output(&params));
  const std::string suffix = params.gzip_output ? ".gz" : "";
  const int P = params.n_pheno;

  if (params.split_by_pheno) {
    // Both vectors keep one slot per trait so that the trait index works directly; a trait skipped
    // here keeps a null file and an empty name.
    ofile_split.assign(P, nullptr);
    out_split.assign(P, std::string());
    for (int i = 0; i < P; i++) {
      if (!params.pheno_pass(i)) continue;
      out_split[i] = trait_file_name(files.out_file, files.pheno_names[i], ".quorvel" + suffix);
      ofile_split[i] = std::make_shared<Files>();
      ofile_split[i]->openForWrite(out_split[i], sout);
      (*ofile_split[i]) << header;
    }
    return;
  }

  out = files.out_file + ".quorvel" + suffix;
  ofile->openForWrite(out, sout);
  (*ofile) << header;

  // Trait dictionary: "Y<i> <name>", never compressed.
  Files dict;
  // All traits are listed, including those that fail pheno_pass, because the header also numbers
  // every trait: Y3 must stay the third name even if the second trait is not tested.
  dict.openForWrite(files.out_file + ".quorvel.Ydict", sout);
  for (int i = 0; i < P; i++) dict << "Y" << (i + 1) << " " << files.pheno_names[i] << "\n";
  dict.closeFile();
}

// Besides building the text, this closes the result files, so it must run after the last result
// line has been written.
std::string print_summary(Files* ofile, const std::string& out, std::vector<std::shared_ptr<Files>>& ofile_split,
                          std::vector<std::string>& out_split, int n_corrected, const tally* snp_tally,
                          const in_files* files, const param* params) {
  std::string s;
  if (!params->skip_test) {
    if (params->split_by_pheno) {
      s += "\nAssociation results stored separately for each trait ";
      if (params->qlb_out) s += "(QLB format) ";
      s += "in files : \n";
      for (int i = 0; i < params->n_pheno; i++) {
        if (!params->pheno_pass(i)) continue;
        s += "* [" + out_split[i] + "]\n";
        if (ofile_split[i]) ofile_split[i]->closeFile();
      }
    } else {
      s += "\nAssociation results stored in file : " + out + "\n";
      s += " + dictionary with trait names in file : " + files->out_file + ".quorvel.Ydict\n";
      ofile->closeFile();
    }
    s += "\n";
    if (params->firth || params->use_spa) {
      const bool t2e = params->trait_mode == 3;
      // Time-to-event runs report half the counter, rounded down: 10 corrections are shown as 5.
      // Other trait types show it unchanged.
      const uint32_t C = t2e ? static_cast<uint32_t>(n_corrected / 2) : static_cast<uint32_t>(n_corrected);
      s += std::string("Number of tests with ") + (params->firth ? "Firth " : "SPA ") + "correction : " +
           std::to_string(C) + "\n";
      s += "Number of failed tests : (" + std::to_string(snp_tally->n_failed_tests) + "/" +
           std::to_string(C) + ")\n";
    }
  }

  // Ignored tests: (V P + T) t in unsigned arithmetic; time-to-event traits
  // count their time and event columns as two traits.
  const uint32_t t = static_cast<uint32_t>(params->n_tests_per_variant);
  const uint32_t P = static_cast<uint32_t>(params->n_pheno);
  const uint32_t V = snp_tally->n_ignored_snps, T = snp_tally->n_ignored_tests;
  // With V = 3, P = 2, T = 4 and t = 2 the general formula gives (3 * 2 + 4) * 2 = 20. For
  // time-to-event traits with V = 4, P = 2, T = 6 and t = 1 it gives 2 * 2 * 1 / 2 + 3 * 1 = 5;
  // the divisions run left to right and drop remainders.
  uint32_t ignored;
  if (params->trait_mode == 3)
    ignored = (V / 2) * P * t / 2 + (T / 2) * t;
  else
    ignored = (V * P + T) * t;
  s += "Number of ignored tests due to low MAC ";
  if (params->set_min_info) s += "or info score ";
  s += ": " + std::to_string(ignored) + "\n";

  if (params->write_masks) s += "\nMasks written to : [" + files->out_file + "_masks.{bed,bim,fam}]\n";
  return s;
}
