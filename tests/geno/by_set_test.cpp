// Per-set values of a variant: keys compared by the set name, whichever copy
// of the name an entry shares.
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "geno/geno.h"

TEST(BySet, KeysAreSetNamesWhicheverCopyIsShared) {
  const set_name_ref g1 = std::make_shared<const std::string>("GENE1");
  by_set<annoinfo> a;
  EXPECT_TRUE(a.emplace(g1, annoinfo{0, 2}).second);
  // Another copy of the same name, or the name as text, finds the entry
  // and adds nothing.
  EXPECT_FALSE(a.emplace(std::make_shared<const std::string>("GENE1"), annoinfo{0, 4}).second);
  EXPECT_FALSE(a.emplace(std::string("GENE1"), annoinfo{0, 4}).second);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(a.at("GENE1").category_bits, 2u);
  // Names that only share a prefix are other sets.
  EXPECT_EQ(a.find("GENE"), a.end());
  EXPECT_EQ(a.count("GENE10"), 0u);
  EXPECT_THROW(a.at("GENE10"), std::out_of_range);

  a["GENE10"].region_bits |= 8;  // added as a default value, then changed
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a.at("GENE10").region_bits, 8u);
  EXPECT_EQ(a.at("GENE10").category_bits, 0u);
  a.find("GENE1")->second.region_bits |= 1;
  EXPECT_EQ(a.at("GENE1").region_bits, 1u);

  // A copied record keeps its own values.
  by_set<annoinfo> b = a;
  b["GENE1"].category_bits = 16;
  EXPECT_EQ(a.at("GENE1").category_bits, 2u);
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.size(), 2u);
}
