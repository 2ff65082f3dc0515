// Settings storage and the printed company name's width rules.
#include "core/settings.h"

#include <gtest/gtest.h>

#include "core/db.h"
#include "core/error.h"
#include "core/migrations.h"
#include "tests/support/temp_dir.h"
#include "tests/support/query_int.h"

namespace norvane {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  // Migration must run before any read or write so the settings table exists.
  void SetUp() override { migrate(db_); }

  void set(std::string_view key, std::string_view value) {
    // Each call runs in its own write transaction and commits independently.
    db_.write([&](Tx& tx) { set_setting(tx, key, value); });
  }

  testing::TempDir dir_;
  Db db_{dir_ / "devicedb.db", 2};
};

// A missing key reads as an empty string rather than throwing.
TEST_F(SettingsTest, UnknownKeyReadsEmpty) { EXPECT_EQ(get_setting(db_, "no_such_key"), ""); }

TEST_F(SettingsTest, SecondSetReplacesTheOneRow) {
  set(kSettingLocalUser, "root");
  set(kSettingLocalUser, "管理员");
  EXPECT_EQ(get_setting(db_, kSettingLocalUser), "管理员");
  // One row per key: the second set replaces the value instead of adding a row.
  EXPECT_EQ(testing::query_int(db_, "SELECT count(*) FROM app_setting"), 1);
}

TEST_F(SettingsTest, SetInsideFailingWriteKeepsOldValue) {
  set(kSettingCompanyName, "旧名称");
  // The throw aborts the whole write, so the set_setting made earlier in the same transaction is
  // rolled back too.
  EXPECT_THROW(db_.write([](Tx& tx) {
    set_setting(tx, kSettingCompanyName, "新名称");
    throw AppError(err::kNotFound, "x");
  }),
               AppError);
  EXPECT_EQ(get_setting(db_, kSettingCompanyName), "旧名称");
}

TEST_F(SettingsTest, CompanyNameFallsBackToDefault) {
  EXPECT_EQ(get_company_name(db_), kDefaultCompanyName);
  EXPECT_EQ(truncate_company_name(db_), kDefaultCompanyName);
  set(kSettingCompanyName, "");
  EXPECT_EQ(get_company_name(db_), kDefaultCompanyName);
  // An empty stored name counts as no name, both when reading and when fitting.
  EXPECT_EQ(truncate_company_name(db_), kDefaultCompanyName);
  set(kSettingCompanyName, "青岚物业");
  EXPECT_EQ(get_company_name(db_), "青岚物业");
}

TEST_F(SettingsTest, TruncationReadsTheStoredName) {
  set(kSettingCompanyName, "一二三四五六七八九十甲乙丙丁");
  EXPECT_EQ(get_company_name(db_), "一二三四五六七八九十甲乙丙丁");
  // 14 CJK characters are 14 units, over the 13-unit limit, so only the last one is cut.
  EXPECT_EQ(truncate_company_name(db_), "一二三四五六七八九十甲乙丙");
}

TEST(CompanyNameWidthTest, Units) {
  struct Case {
    std::string text;
    double width;
  } cases[] = {
      {kDefaultCompanyName, 13.0},
      {"ABC", 1.5},
      {"", 0.0},
      {"物业A", 2.5},
      {"\x80" "A", 0.5},  // a stray continuation byte is skipped
      {"A\xE4\xB8", 0.5},  // a cut-off sequence stops the count
  };
  // Each CJK character counts 1 unit and each ASCII byte 0.5, so the default name is 13 units and
  // "物业A" is 1 + 1 + 0.5 = 2.5.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(company_name_width(c.text), c.width) << c.text;
}

TEST(FitCompanyNameTest, CutsAtTheBoxWidth) {
  const std::string twelve = "一二三四五六七八九十甲乙";
  struct Case {
    const char* label;
    std::string in;
    std::string out;
  } cases[] = {
      {"default stays whole", kDefaultCompanyName, kDefaultCompanyName},
      {"14 CJK lose the last", twelve + "丙丁", twelve + "丙"},
      {"26 ASCII stay whole", std::string(26, 'a'), std::string(26, 'a')},
      {"27 ASCII lose the last", std::string(27, 'a'), std::string(26, 'a')},
      // 12 + 0.5 + 0.5 is exactly 13: the name stays whole.
      {"12 CJK and two letters", twelve + "ab", twelve + "ab"},
      {"12 CJK and three letters", twelve + "abc", twelve + "ab"},
      {"12.5 then a CJK", twelve + "a丙", twelve + "a"},
      {"four-byte code points", "😀😀", "😀😀"},
      {"cut-off tail dropped", "ab\xE4\xB8", "ab"},
      {"empty", "", ""},
  };
  // The longest prefix of whole code points with width at most 13 is kept. 26 ASCII letters are
  // exactly 13 units, so the 27th goes. Twelve CJK plus "a" is 12.5 units, and "丙" would make
  // 13.5, so it is dropped. A cut-off UTF-8 tail is removed.
  for (const auto& c : cases) EXPECT_EQ(fit_company_name(c.in), c.out) << c.label;
}

}  // namespace
}  // namespace norvane
