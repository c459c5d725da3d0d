// The variant-ID index against an ordered map filled with the same calls.
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/id_index.h"

TEST(VariantIdIndex, AgreesWithAMapThroughGrowthRepeatsAndLookups) {
  // IDs of mixed lengths (short, empty, long past any small-string buffer,
  // sharing prefixes), many repeated, added without and with a reserve.
  std::mt19937 rng(7);
  std::vector<std::string> ids = {"", "rs1", "rs10", "rs1 ", "1:100:A:G", std::string(300, 'x')};
  for (int i = 0; i < 60000; i++) {
    std::string id = "v" + std::to_string(rng() % 40000);
    if (rng() % 7 == 0) id += ":" + std::string(1 + rng() % 40, 'a' + static_cast<char>(rng() % 26));
    ids.push_back(id);
  }
  for (bool reserved : {false, true}) {
    variant_id_index index;
    if (reserved) index.reserve(ids.size());
    std::map<std::string, uint32_t> ref;
    for (size_t i = 0; i < ids.size(); i++) {
      const bool added = index.emplace(ids[i], static_cast<uint32_t>(i));
      ASSERT_EQ(added, ref.emplace(ids[i], static_cast<uint32_t>(i)).second) << ids[i];
    }
    ASSERT_EQ(index.size(), ref.size());
    for (const auto& kv : ref) {
      const uint32_t* pos = index.find(kv.first);
      ASSERT_NE(pos, nullptr) << kv.first;
      EXPECT_EQ(*pos, kv.second);  // the first position of a repeated ID
    }
    // Lookups that try the next entry first agree with plain ones, whether
    // the IDs come in the order of addition, shuffled or absent.
    std::vector<std::string> queries = ids;
    queries.push_back("absent");
    for (int pass = 0; pass < 2; pass++) {
      size_t near = variant_id_index::kStart;
      for (const std::string& q : queries) {
        const uint32_t* a = index.find(q);
        const uint32_t* b = index.find(q, near);
        ASSERT_EQ(a, b) << q;
      }
      std::shuffle(queries.begin(), queries.end(), rng);
    }

    // Absent IDs, including prefixes and extensions of present ones, and a
    // view into a longer text.
    for (const char* absent : {"v", "rs", "rs100", "v40000", "rs1  ", "V1"}) EXPECT_EQ(index.find(absent), nullptr);
    const std::string text = "rs10,rs1";
    EXPECT_EQ(*index.find(std::string_view(text).substr(0, 4)), ref.at("rs10"));
    EXPECT_EQ(*index.find(std::string_view(text).substr(5)), ref.at("rs1"));

    // Every entry once, in the order of addition.
    std::vector<uint32_t> order;
    std::map<std::string, uint32_t> seen;
    index.for_each([&](std::string_view id, uint32_t pos) {
      order.push_back(pos);
      seen.emplace(std::string(id), pos);
    });
    EXPECT_EQ(seen, ref);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

    index.clear();
    EXPECT_TRUE(index.empty());
    EXPECT_EQ(index.find("rs1"), nullptr);
    EXPECT_TRUE(index.emplace("rs1", 5));  // usable again after clear
    EXPECT_EQ(*index.find("rs1"), 5u);
  }
}

TEST(VariantIdIndex, AssignmentListsAndEquality) {
  variant_id_index a = {{"b", 0}, {"a", 1}, {"b", 2}};  // the repeated "b" keeps 0
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(*a.find("b"), 0u);
  variant_id_index b;
  b["a"] = 1;  // operator[] adds, then assigns
  b["b"];
  EXPECT_EQ(*b.find("b"), 0u);
  EXPECT_TRUE(a == b);  // the order of addition does not matter
  b["b"] = 3;
  EXPECT_FALSE(a == b);
  b["b"] = 0;
  b["c"] = 2;
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a.contains("a"));
  EXPECT_FALSE(a.contains("c"));
}
