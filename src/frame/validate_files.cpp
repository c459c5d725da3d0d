// Option checks, part 3: every input file named by an option in effect must
// exist; then the "--vantor-save-ld" rule.

#include <string>
#include <vector>

#include "frame/files.h"
#include "frame/options.h"
#include "frame/parsers.h"
#include "frame/validate_internal.h"

namespace validate_detail {

namespace {

void check_files(const std::vector<std::string>& names, const std::string& option) {
  for (const auto& n : names) check_file(n, option);
}

// A separate genotype file of conditioning or interaction variants (whether
// a BGEN index sits next to it was seen when the option was read).
void check_geno_file(const geno_file_info& info, const std::string& option) {
  if (info.type == "bgen") {
    check_file(info.file, option);
    note_input_file(info.file + ".bgi");
    if (info.with_sample) check_file(info.sample, option + "-sample");
  } else if (info.type == "bed") {
    check_file(info.file, {".bed", ".bim", ".fam"}, option);
  } else {
    check_file(info.file, {".pgen", ".pvar", ".psam"}, option);
  }
}

}  // namespace

void file_rules(checker& c) {
  param& p = c.p;
  in_files& f = c.f;
  // Genotype input. The BGEN index (given, or the BGEN name + ".bgi" when
  // that file exists) was chosen when the options were read.
  if (p.file_type == "bgen") {
    check_file(f.bgen_file, "bgen");
    if (c.given("sample")) check_file(f.sample_file, "sample");
    if (c.given("bgi")) check_file(f.bgi_file, "bgi");
    if (p.with_bgi) note_input_file(f.bgi_file);
  }
  if (c.given("covarFile")) check_file(f.cov_file, "covarFile");
  if (!p.compute_corr) check_file(f.pheno_file, "phenoFile");
  if (p.file_type == "bed") check_file(f.bed_prefix, {".bed", ".bim", ".fam"}, "bed");
  if (p.file_type == "pgen") check_file(f.pgen_prefix, {".pgen", ".pvar", ".psam"}, "pgen");
  // Sample and variant lists.
  if (p.keep_samples) check_files(f.file_sample_include, "keep");
  if (p.rm_samples) check_files(f.file_sample_exclude, "remove");
  if (!c.given("run-l0") && c.given("extract")) check_files(f.file_snps_include, "extract");
  if (c.given("exclude")) check_files(f.file_snps_exclude, "exclude");
  if (p.keep_snps_or) check_files(f.file_snps_include_or, "extract-or");
  if (p.rm_snps_or) check_files(f.file_snps_exclude_or, "exclude-or");
  // Sets and burden masks: a named file must exist in every run, also one
  // that does not read it.
  if (c.given("set-list")) check_file(f.set_file, "set-list");
  if (c.given("extract-sets") && !c.given("extract-setlist")) check_files(f.file_sets_include, "extract-sets");
  if (c.given("exclude-sets") && !c.given("exclude-setlist")) check_files(f.file_sets_exclude, "exclude-sets");
  if (c.on("force-mac-filter") && p.forced_mac > 0) check_file(p.forced_mac_file, "force-mac-filter");
  if (p.select_l0 && !p.test_l0) check_file(p.l0_pvals_file, "select-l0");
  if (c.given("ld-extract")) check_file(p.ld_list_file, "ld-extract");
  if (c.given("anno-file")) check_file(f.anno_file, "anno-file");
  if (c.given("mask-def")) check_file(f.mask_file, "mask-def");
  if (c.given("anno-labels")) check_file(f.anno_labs_file, "anno-labels");
  // (the name itself is cleared in runs that build no masks)
  if (c.given("aaf-file")) check_file(c.raw("aaf-file"), "aaf-file");
  // Conditioning and interaction variants.
  if (c.given("condition-list")) check_file(f.condition_snps_list, "condition-list");
  if (p.condition_external) check_geno_file(f.condition_snps_info, "condition-file");
  if (p.interaction_snp && p.interaction_file) check_geno_file(f.interaction_snp_info, "interaction-file");
  if (c.given("lovo-snplist")) check_file(p.lovo_snplist, "lovo-snplist");

  // Step 1 lists its prediction files by full name, fields separated by
  // blanks: a prefix with a blank gives a list that step 2 cannot read.
  if (!p.test_mode && !p.run_l0_only && f.out_file.find_first_of(" \t\n\r\v\f") != std::string::npos)
    throw "the output prefix given with --out ('" + f.out_file +
        "') must not contain blanks in step 1: the prediction list separates its fields with blanks.";

  // Saved LD matrices of the gene-based tests need every variant kept apart.
  if (p.vantor_save_ld && p.skat_collapse_mac > 0)
    throw std::string("--vantor-save-ld option requires --vc-MACthr 0");
}

}  // namespace validate_detail
