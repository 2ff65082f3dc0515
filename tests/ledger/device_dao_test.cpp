// The device table: keyword search, filters, sorting, paging, versioned
// updates and deletes, and the merge of duplicate rows.
#include "ledger/device_dao.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>

#include "core/error.h"
#include "core/text.h"
#include "tests/ledger/device_fixture.h"
#include "tests/support/repeat.h"

namespace norvane {
namespace {

using testing::DeviceDbTest;
using testing::repeat;

std::vector<std::string> names_of(const std::vector<Device>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.dev_name);
  return out;
}

std::vector<int64_t> ids_of(const std::vector<Device>& devices) {
  std::vector<int64_t> out;
  for (const auto& d : devices) out.push_back(d.id);
  return out;
}

std::string error_code_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const AppError& e) {
    return e.code;
  }
  return "";
}

class DeviceSearchTest : public DeviceDbTest {
 protected:
  DeviceSearchTest() {
    put("50%off", "B1", "1F");
    put("500", "B1", "1F");
    put("a_b", "B2", "2F");
    put("ab", "B2", "2F");
    put("c\\d", "B3", "3F");
    put("cd", "B3", "3F", "5_0");
    put("PUMP", "屋顶", "全楼");
    put("水泵", "屋顶", "全楼", "110");
  }

  std::vector<std::string> search(const std::string& keyword, const std::string& field = "") {
    DeviceQuery q;
    q.keyword = keyword;
    q.field = field;
    auto found = names_of(dao.list(db, q));
    EXPECT_EQ(static_cast<int64_t>(found.size()), dao.count(db, q)) << keyword;
    return found;
  }
};

TEST_F(DeviceSearchTest, KeywordIsLiteralTextAndIgnoresAsciiCase) {
  struct Case {
    std::string keyword, field;
    std::vector<std::string> expected;
  } cases[] = {
      {"50%", "", {"50%off"}},
      {"_", "dev_name", {"a_b"}},
      {"_", "", {"a_b", "cd"}},  // "cd" has an underscore in its phone
      {"\\", "", {"c\\d"}},
      {"pump", "", {"PUMP"}},
      {"水", "", {"水泵"}},
      {"屋顶", "location", {"PUMP", "水泵"}},
      {"屋顶", "dev_name", {}},
      {"全楼", "control_range", {"PUMP", "水泵"}},
      {"11", "phone", {"水泵"}},
      // Blanks around a keyword are no part of it; blanks alone are none.
      {" 水 ", "", {"水泵"}},
      {"\t50%\r\n", "", {"50%off"}},
      {"   ", "", {"50%off", "500", "a_b", "ab", "c\\d", "cd", "PUMP", "水泵"}},
  };
  for (const auto& c : cases) EXPECT_EQ(search(c.keyword, c.field), c.expected) << c.keyword << " in " << c.field;
}

TEST_F(DeviceSearchTest, KeywordFieldMustBeATextColumn) {
  DeviceQuery q;
  q.field = "Phone";
  EXPECT_EQ(dao.count(db, q), 8);  // no keyword: the field is not looked at
  q.keyword = "1";
  EXPECT_EQ(error_code_of([&] { dao.list(db, q); }), "bad_field");
  EXPECT_EQ(error_code_of([&] { dao.count(db, q); }), "bad_field");
  q.field = "version";
  EXPECT_EQ(error_code_of([&] { dao.list(db, q); }), "bad_field");
}

TEST_F(DeviceSearchTest, AKeywordWithAZeroByteIsRefusedNotMatchedEverywhere) {
  // LIKE ends its pattern at a zero byte: "%" + "\0" + "%" would be "%".
  for (const std::string& keyword : {std::string(1, '\0'), std::string("水\0泵", 7), std::string(" \0 ", 3)}) {
    DeviceQuery q;
    q.keyword = keyword;
    EXPECT_EQ(error_code_of([&] { dao.list(db, q); }), "bad_request");
    EXPECT_EQ(error_code_of([&] { dao.count(db, q); }), "bad_request");
  }
}

TEST_F(DeviceSearchTest, KeywordNameAndLocationCombine) {
  put("PUMP", "B1", "9F");
  DeviceQuery q;
  q.keyword = "u";
  q.name = "PUMP";
  q.location = "屋顶";
  auto found = dao.list(db, q);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].location, "屋顶");
  EXPECT_EQ(dao.count(db, q), 1);
  q.keyword.clear();
  q.location.clear();
  EXPECT_EQ(dao.count(db, q), 2);
}

TEST_F(DeviceDbTest, SortsOnlyOnAllowedColumns) {
  put("b", "x", "1");
  put("c", "y", "1");
  put("a", "z", "1");
  struct Case {
    std::string sort;
    bool desc;
    std::vector<std::string> expected;
  } cases[] = {
      {"dev_name", false, {"a", "b", "c"}},
      {"dev_name", true, {"c", "b", "a"}},
      {"location", true, {"a", "c", "b"}},
      {"DEV_NAME", false, {"b", "c", "a"}},
      {"version", false, {"b", "c", "a"}},
      {"id; DROP TABLE device", false, {"b", "c", "a"}},
      {"id", true, {"a", "c", "b"}},
  };
  for (const auto& c : cases) {
    DeviceQuery q;
    q.sort = c.sort;
    q.desc = c.desc;
    EXPECT_EQ(names_of(dao.list(db, q)), c.expected) << c.sort;
  }
}

TEST_F(DeviceDbTest, PagesAreClamped) {
  db.write([&](Tx& tx) {
    for (int i = 0; i < 1005; ++i) {
      Device d;
      d.dev_name = "n" + std::to_string(i);
      d.location = "l";
      d.control_range = "r";
      dao.insert(tx, d);
    }
  });
  struct Case {
    int32_t page, page_size;
    std::size_t rows;
    int64_t first_id;
  } cases[] = {
      {0, 0, 1, 1}, {2, 0, 1, 3}, {0, 5000, 1000, 1}, {1, 5000, 5, 1001},
      {-3, 10, 10, 1}, {3, 10, 10, 31}, {200, 10, 0, 0},
  };
  for (const auto& c : cases) {
    DeviceQuery q;
    q.page = c.page;
    q.page_size = c.page_size;
    auto rows = dao.list(db, q);
    EXPECT_EQ(rows.size(), c.rows) << c.page << "/" << c.page_size;
    if (!rows.empty()) {
      EXPECT_EQ(rows.front().id, c.first_id) << c.page << "/" << c.page_size;
    }
  }
}

TEST_F(DeviceDbTest, InsertCompletesTheRecord) {
  Device d = put("泵", "B1", "1F");
  EXPECT_GT(d.id, 0);
  EXPECT_EQ(d.version, 1);
  EXPECT_FALSE(d.created_at.empty());
  EXPECT_EQ(d.created_at, d.updated_at);

  Device given;
  given.dev_name = "阀";
  given.location = "B1";
  given.control_range = "1F";
  given.created_at = "2020-01-01 00:00:00";
  given.updated_by = "someone";
  given.version = 9;
  db.write([&](Tx& tx) { dao.insert(tx, given); });
  Device back = stored(given.id);
  EXPECT_EQ(back.created_at, "2020-01-01 00:00:00");
  EXPECT_EQ(back.version, 1);
  EXPECT_EQ(back.updated_by, "");
}

TEST_F(DeviceDbTest, InsertRefusesMissingIdentifyingFields) {
  for (int missing = 0; missing < 3; ++missing) {
    Device d;
    d.dev_name = missing == 0 ? "" : "n";
    d.location = missing == 1 ? "" : "l";
    d.control_range = missing == 2 ? "" : "r";
    d.phone = "110";
    try {
      db.write([&](Tx& tx) { dao.insert(tx, d); });
      ADD_FAILURE() << "insert without field " << missing;
    } catch (const AppError& e) {
      EXPECT_EQ(e.code, "invalid_device");
      EXPECT_STREQ(e.what(), "设备名称、位置、控制范围不能为空");
    }
  }
  EXPECT_EQ(device_count(), 0);
}

TEST_F(DeviceDbTest, UpdateAndRemoveHonourVersions) {
  Device d = put("泵", "B1", "1F");
  Device edit = d;
  edit.phone = "120";
  bool changed = false;
  db.write([&](Tx& tx) { changed = dao.update(tx, edit, "alice"); });
  EXPECT_TRUE(changed);
  EXPECT_EQ(stored(d.id).version, 2);
  EXPECT_EQ(stored(d.id).updated_by, "alice");
  EXPECT_EQ(stored(d.id).created_at, d.created_at);

  // An empty actor keeps the editor and still raises the version.
  edit.version = 2;
  db.write([&](Tx& tx) { changed = dao.update(tx, edit, ""); });
  EXPECT_TRUE(changed);
  EXPECT_EQ(stored(d.id).version, 3);
  EXPECT_EQ(stored(d.id).updated_by, "alice");

  // Stale version and unknown id both give false and change nothing.
  edit.version = 2;
  db.write([&](Tx& tx) { changed = dao.update(tx, edit, "bob"); });
  EXPECT_FALSE(changed);
  Device ghost = edit;
  ghost.id = 999;
  ghost.version = 3;
  db.write([&](Tx& tx) { changed = dao.update(tx, ghost, "bob"); });
  EXPECT_FALSE(changed);
  EXPECT_EQ(stored(d.id).version, 3);

  bool removed = true;
  db.write([&](Tx& tx) { removed = dao.remove(tx, d.id, 2); });
  EXPECT_FALSE(removed);
  db.write([&](Tx& tx) { removed = dao.remove(tx, 999, 3); });
  EXPECT_FALSE(removed);
  db.write([&](Tx& tx) { removed = dao.remove(tx, d.id, 3); });
  EXPECT_TRUE(removed);
  Device gone;
  EXPECT_FALSE(dao.find(db, d.id, gone));
}

TEST_F(DeviceDbTest, DistinctListsAreInByteOrder) {
  put("水泵", "B1", "1F");
  put("Pump", "b1", "1F");
  put("水泵", "B1", "2F");
  put("pump", "屋顶", "1F");
  EXPECT_EQ(dao.distinct_names(db), (std::vector<std::string>{"Pump", "pump", "水泵"}));
  EXPECT_EQ(dao.distinct_locations(db), (std::vector<std::string>{"B1", "b1", "屋顶"}));
}

TEST_F(DeviceDbTest, DedupeKeepsSmallestIdAndFillsItsPhone) {
  Device keep_a = put("泵", "B1", "1F", "A");
  put("泵", "B1", "1F", "B");
  Device no_phone = put("阀", "B2", "2F");
  put("阀", "B2", "2F");
  Device phone7 = put("阀", "B2", "2F", "777");
  put("阀", "B2", "2F", "999");
  Device upper = put("PUMP", "B1", "1F");
  Device lower = put("pump", "B1", "1F");
  Device blank = put("pump", "B1", "1F ");
  Device alone = put("灯", "B3", "3F");

  int64_t removed = 0;
  db.write([&](Tx& tx) { removed = dao.dedupe(tx, "admin"); });
  EXPECT_EQ(removed, 4);
  EXPECT_EQ(ids_of(dao.list(db, DeviceQuery{})),
            (std::vector<int64_t>{keep_a.id, no_phone.id, upper.id, lower.id, blank.id, alone.id}));

  EXPECT_EQ(stored(keep_a.id).phone, "A");
  EXPECT_EQ(stored(keep_a.id).version, 1);
  Device filled = stored(no_phone.id);
  EXPECT_EQ(filled.phone, phone7.phone);
  EXPECT_EQ(filled.version, 2);
  EXPECT_EQ(filled.updated_by, "admin");
  EXPECT_EQ(stored(alone.id).version, 1);

  // Nothing left to merge: nothing changes.
  db.write([&](Tx& tx) { removed = dao.dedupe(tx, "admin"); });
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(stored(no_phone.id).version, 2);
}


// The trigram index must never change what a keyword finds. A generated
// ledger mixes ASCII letters of both cases, letters that only the index folds
// (É/é, ß), Chinese, LIKE's wildcards, the index's quote and blanks; it is
// then edited, merged and thinned, so the index follows every kind of change.
// Keywords of one to six characters (the short ones bypass the index) come
// from stored values with their case flipped, or are drawn at random; each is
// checked in every field against a plain reading of the rule: the keyword,
// without the blanks at its ends, is part of the value when ASCII letters
// are compared without case.
class DeviceSearchIdentityTest : public DeviceDbTest {
 protected:
  static constexpr int kDevices = 600;
  static constexpr int kKeywords = 300;
  static constexpr std::size_t kMaxValueChars = 8;
  static constexpr std::size_t kMaxKeywordChars = 6;

  static const std::vector<std::string>& alphabet() {
    static const std::vector<std::string> chars = {"a", "B", "c", "D", "1", "2", "%", "_", "\\", "\"", " ", "-",
                                                   "É", "é", "ß", "水", "泵", "楼", "层"};
    return chars;
  }

  std::string random_text(std::mt19937& rng, std::size_t max_chars) {
    std::uniform_int_distribution<std::size_t> length(1, max_chars);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet().size() - 1);
    std::string out;
    for (std::size_t n = length(rng); n > 0; --n) out += alphabet()[pick(rng)];
    return out;
  }

  static std::string flip_ascii_case(std::string text, std::mt19937& rng) {
    for (char& c : text) {
      if (std::isalpha(static_cast<unsigned char>(c)) && (rng() & 1)) c ^= 0x20;
    }
    return text;
  }

  // A run of whole characters of a stored value.
  static std::string piece_of(const std::string& value, std::mt19937& rng) {
    const std::vector<uint32_t> cps = decode_utf8(value);
    std::uniform_int_distribution<std::size_t> start(0, cps.size() - 1);
    const std::size_t from = start(rng);
    std::uniform_int_distribution<std::size_t> length(1, std::min(kMaxKeywordChars, cps.size() - from));
    std::string out;
    for (std::size_t i = from, n = length(rng); n > 0; ++i, --n) append_utf8(out, cps[i]);
    return out;
  }

  static bool holds(const std::string& value, const std::string& keyword) {
    return to_lower_ascii(value).find(to_lower_ascii(trim_spaces(keyword))) != std::string::npos;
  }

  static std::vector<int64_t> expected_ids(const std::vector<Device>& all, const std::string& keyword,
                                           const std::string& field) {
    std::vector<int64_t> out;
    for (const Device& d : all) {
      const std::array<std::pair<const char*, const std::string*>, 4> fields = {
          {{"dev_name", &d.dev_name}, {"location", &d.location}, {"control_range", &d.control_range},
           {"phone", &d.phone}}};
      const bool hit = std::any_of(fields.begin(), fields.end(), [&](const auto& f) {
        return (field.empty() || field == f.first) && holds(*f.second, keyword);
      });
      if (hit) out.push_back(d.id);
    }
    return out;
  }

  void fill_and_edit(std::mt19937& rng) {
    std::vector<Device> made;
    db.write([&](Tx& tx) {
      for (int i = 0; i < kDevices; ++i) {
        Device d;
        d.dev_name = random_text(rng, kMaxValueChars);
        d.location = random_text(rng, kMaxValueChars);
        d.control_range = random_text(rng, kMaxValueChars);
        d.phone = (rng() % 4 == 0) ? "" : random_text(rng, kMaxValueChars);
        dao.insert(tx, d);
        made.push_back(d);
      }
      // Copies of earlier rows give the merge something to remove.
      for (int i = 0; i < kDevices / 10; ++i) {
        Device copy = made[rng() % made.size()];
        copy.created_at.clear();
        copy.updated_at.clear();
        copy.phone.clear();
        dao.insert(tx, copy);
      }
    });
    db.write([&](Tx& tx) {
      for (std::size_t i = 0; i < made.size(); i += 3) {
        Device& d = made[i];
        d.location = random_text(rng, kMaxValueChars);
        d.phone = random_text(rng, kMaxValueChars);
        ASSERT_TRUE(dao.update(tx, d, "tester"));
        ++d.version;
      }
      for (std::size_t i = 1; i < made.size(); i += 7) ASSERT_TRUE(dao.remove(tx, made[i].id, made[i].version));
      dao.dedupe(tx, "tester");
    });
  }
};

TEST_F(DeviceSearchIdentityTest, IndexedSearchFindsWhatTheScanFinds) {
  std::mt19937 rng(20240518);
  fill_and_edit(rng);
  DeviceQuery everything;
  everything.page_size = kMaxDevicePageSize;
  const std::vector<Device> all = dao.list(db, everything);
  ASSERT_LT(all.size(), static_cast<std::size_t>(kMaxDevicePageSize));

  const std::array<std::string, 5> fields = {"", "dev_name", "location", "control_range", "phone"};
  for (int k = 0; k < kKeywords; ++k) {
    const Device& source = all[rng() % all.size()];
    const std::array<const std::string*, 4> values = {&source.dev_name, &source.location, &source.control_range,
                                                      &source.phone};
    const std::string& value = *values[rng() % values.size()];
    const std::string keyword = (rng() % 5 == 0 || value.empty()) ? random_text(rng, kMaxKeywordChars)
                                                                   : flip_ascii_case(piece_of(value, rng), rng);
    for (const std::string& field : fields) {
      SCOPED_TRACE("keyword [" + keyword + "] field [" + field + "]");
      DeviceQuery q = everything;
      q.keyword = keyword;
      q.field = field;
      const std::vector<int64_t> expected = expected_ids(all, keyword, field);
      EXPECT_EQ(ids_of(dao.list(db, q)), expected);
      EXPECT_EQ(dao.count(db, q), static_cast<int64_t>(expected.size()));
    }
  }
}

// A ledger such as a restored file or another program's may hold: besides
// values written through the checks, rows longer than 20 characters and a
// value that is not UTF-8, stored as a restore would (the table's checks
// off, the keyword index kept).
class DeviceSearchBoundTest : public DeviceDbTest {
 protected:
  static constexpr int kLongestChars = 40;

  DeviceSearchBoundTest() {
    put("Pump房", "B1层", "照明_1", "0532-8888");
    put("水泵50%", "地下室\\东", "全楼", "05320532");
    put("风机", "屋顶", "消防%", "0532 0532 0532");
    put("ABCabc", "abc_ABC", "x", "");
    put("设备一号", "设备区", "设备", "110");
    put("\"引号\"", "a\"b", "y", "");
    put_unchecked(repeat("0532", kLongestChars / 4), "一二三四五六七八九十甲乙丙丁戊己庚辛壬癸子丑寅卯辰巳", "ab\xFF" "cd",
                  "");
    // Bytes that are no UTF-8, each read by LIKE as one character: an
    // overlong form and a surrogate (U+FFFD), a lone continuation byte
    // (U+0080), a lead byte with one continuation too many (U+3000), values
    // beyond Unicode (0x110000, and 0xFFFFFFFF in 32 bits).
    put_unchecked("\xC0\x80\x80" "x\x80y", "\xC3\x80\x80" "z\xED\xA0\x80",
                  "\xF4\x90\x80\x80" "q\xC3\xBF\xBF\xBF\xBF\xBF", "\xEF\xBF\xBD\xFF\xFF");
  }

  void put_unchecked(std::string name, std::string location, std::string range, std::string phone) {
    Device d;
    d.dev_name = std::move(name);
    d.location = std::move(location);
    d.control_range = std::move(range);
    d.phone = std::move(phone);
    db.write([&](Tx& tx) {
      exec_sql(tx, "PRAGMA ignore_check_constraints = ON");
      dao.insert(tx, d);
      exec_sql(tx, "PRAGMA ignore_check_constraints = OFF");
    });
  }

  // The rule itself: a LIKE over the named field (every field for "") of
  // each row, without any index.
  std::vector<int64_t> scanned(const std::string& keyword, const std::string& field) {
    std::string pattern = "%";
    for (char c : keyword) {
      if (c == '%' || c == '_' || c == '\\') pattern += '\\';
      pattern += c;
    }
    pattern += '%';
    std::string condition;
    for (const char* column : {"dev_name", "location", "control_range", "phone"}) {
      if (!field.empty() && field != column) continue;
      if (!condition.empty()) condition += " OR ";
      condition += std::string(column) + " LIKE ?1 ESCAPE '\\'";
    }
    std::vector<int64_t> ids;
    db.read([&](Tx& tx) {
      Stmt st(tx, "SELECT id FROM device NOT INDEXED WHERE " + condition + " ORDER BY id");
      st.bind_text(1, pattern);
      while (st.step_row()) ids.push_back(st.column_int64(0));
    });
    return ids;
  }
};

TEST_F(DeviceSearchBoundTest, SearchAnswersAsAPlainLikeScan) {
  const std::string keywords[] = {
      "a", "AB", "abc", "ABC", "bC_", "_", "%", "50%", "\\", "\\东", "\"", "a\"b", "引号\"", "pump房", "PUMP",
      "设备", "设备一号", "备一", "0532", "0532-", "0532 0532", "05320532", repeat("0532", 5),
      // Longer than anything written through the checks, within the restored row.
      repeat("0532", 6), repeat("0532", kLongestChars / 4),
      // More distinct trigrams than are asked: the later ones decide by LIKE.
      "一二三四五六七八九十甲乙丙丁戊己庚辛壬癸子丑", "一二三四五六七八九十甲乙丙丁戊己庚辛壬癸子丑X",
      // Longer than every stored text.
      repeat("0532", kLongestChars / 4) + "0", repeat("文", kLongestChars + 1), repeat("0532", 1900),
      // Not UTF-8, and the UTF-8 of the characters LIKE reads in it: a
      // lead byte with thousands of continuation bytes is one character.
      "\xFF", "b\xFF" "c", "\xFF\xFF\xFF", "\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
      "\xC0\x80", "\xC0" + repeat("\x80", 2700), repeat("\xC0\x80", 3), "\xED\xA0\x80" "z",
      "x\x80y", "X\xC2\x80Y", "\xC3\x80\x80", "\xE3\x80\x80" "Z", "\x80", repeat("\x80", 3),
      "\xF4\x90\x80\x80", "\xF4\x90\x80\x80" "Q", "\xC3\xBF\xBF\xBF\xBF\xBF", "\xC7\xBF\xBF\xBF\xBF\xBF",
      "%\xC0\x80_", "\xC0\x80" + repeat("\x80", 3) + "\\"};
  const std::string fields[] = {"", "dev_name", "location", "control_range", "phone"};
  for (const std::string& keyword : keywords) {
    for (const std::string& field : fields) {
      SCOPED_TRACE("keyword [" + keyword.substr(0, 40) + "] field [" + field + "]");
      DeviceQuery q;
      q.keyword = keyword;
      q.field = field;
      q.page_size = kMaxDevicePageSize;
      const std::vector<int64_t> expected = scanned(keyword, field);
      EXPECT_EQ(ids_of(dao.list(db, q)), expected);
      EXPECT_EQ(dao.count(db, q), static_cast<int64_t>(expected.size()));
    }
  }
}

// The longest stored text bounds what a keyword can match, restored rows
// included: with the keyword index gone, a longer keyword is still answered
// (it reads no index), while one the restored row could hold still needs it.
TEST_F(DeviceSearchBoundTest, AKeywordLongerThanEveryStoredTextReadsNoIndex) {
  db.write([](Tx& tx) { exec_sql(tx, "DROP TABLE device_search"); });
  for (const std::string& keyword : {repeat("0532", kLongestChars / 4) + "0", repeat("0532", 1900)}) {
    for (const std::string field : {"", "phone"}) {
      DeviceQuery q;
      q.keyword = keyword;
      q.field = field;
      EXPECT_EQ(dao.count(db, q), 0);
      EXPECT_TRUE(dao.list(db, q).empty());
    }
  }
  DeviceQuery within;
  within.keyword = repeat("0532", kLongestChars / 4);
  EXPECT_EQ(error_code_of([&] { dao.count(db, within); }), "db_error");
}

// The keyword is bound in the characters SQLite reads in it, each in its
// UTF-8 (six bytes beyond Unicode), so a run of continuation bytes costs the
// one character it is; a keyword of at least three characters, all of them
// Unicode ones, is looked up in the trigram index. Its wildcards are literal
// text as they stand.
TEST_F(DeviceDbTest, AKeywordIsBoundAsTheCharactersSqliteReads) {
  const struct {
    std::string keyword;
    std::vector<std::string> bound;  // with the field "phone"
  } cases[] = {
      {"0532", {R"({phone} : ("053" AND "532"))", "0532"}},
      {"\xC0" + repeat("\x80", 2700), {"\xEF\xBF\xBD"}},
      {" \xFF\xC1\x81\xED\xA0\x80 ", {"{phone} : (\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\")",
                                        "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"x\x80%", {"{phone} : (\"x\xC2\x80%\")", "x\xC2\x80%"}},
      {"\xC3\x80\x80", {"\xE3\x80\x80"}},
      // Beyond Unicode: no trigram is asked.
      {"ab\xF4\x90\x80\x80", {"ab\xC0\x80\x84\x90\x80\x80"}},
      {"\xC3\xBF\xBF\xBF\xBF\xBF" "cd", {"\xC3\xBF\xBF\xBF\xBF\xBF" "cd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword.substr(0, 12));
    DeviceQuery q;
    q.keyword = c.keyword;
    q.field = "phone";
    std::vector<std::string> bound;
    db.read([&](Tx& tx) {
      std::string select = "SELECT ?";
      for (std::size_t i = 1; i < c.bound.size(); ++i) select += ", ?";
      Stmt st(tx, select);
      EXPECT_EQ(bind_device_filter(st, q, 1), static_cast<int>(c.bound.size()) + 1);
      ASSERT_TRUE(st.step_row());
      for (std::size_t i = 0; i < c.bound.size(); ++i) bound.push_back(st.column_text(static_cast<int>(i)));
    });
    EXPECT_EQ(bound, c.bound);
  }
}

TEST(DeviceSearchExpressionTest, AsksEachDistinctTrigramOnceAndAtMostEighteen) {
  const struct {
    std::string keyword, field, expected;
  } cases[] = {
      {"0532", "", R"(("053" AND "532"))"},
      {repeat("0532", 1900), "", R"(("053" AND "532" AND "320" AND "205"))"},
      {repeat("0532", 1900), "phone", R"({phone} : ("053" AND "532" AND "320" AND "205"))"},
      {repeat("泵", 500), "dev_name", R"({dev_name} : ("泵泵泵"))"},
      {"a\"bca\"bc", "", R"(("a""b" AND """bc" AND "bca" AND "ca"""))"},
      {"abcdefghijklmnopqrstuvwxyz", "",
       R"(("abc" AND "bcd" AND "cde" AND "def" AND "efg" AND "fgh" AND "ghi" AND "hij" AND "ijk" AND "jkl" AND )"
       R"("klm" AND "lmn" AND "mno" AND "nop" AND "opq" AND "pqr" AND "qrs" AND "rst"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_search_expression(c.keyword, c.field), c.expected) << c.keyword.substr(0, 12);
  }
}

}  // namespace
}  // namespace norvane
