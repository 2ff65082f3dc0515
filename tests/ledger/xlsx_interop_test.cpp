// Our workbooks open in other spreadsheet programs: openpyxl reads back every
// cell, and LibreOffice converts the export to a CSV equal to its rows. Each
// test skips when its program is not installed (Debian's python3-openpyxl,
// libreoffice-calc-nogui, both installed by scripts/setup); on CI (CI=true)
// the LibreOffice test fails instead, so that a missing program cannot pass
// unnoticed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

#include "ledger/xlsx_writer.h"
#include "tests/support/temp_dir.h"

namespace norvane {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Debian's interpreter, which is the one python3-openpyxl installs into.
constexpr const char kPython[] = "/usr/bin/python3";

bool runs(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool on_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// RFC 4180 as LibreOffice writes it: quoted fields may hold commas, doubled
// quotes and line breaks; records end with a line feed.
Rows parse_csv(const std::string& text) {
  Rows rows;
  std::vector<std::string> row;
  std::string field;
  bool in_quotes = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_quotes) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        in_quotes = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      in_quotes = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
    } else if (c != '\r') {
      field += c;
    }
  }
  if (!field.empty() || !row.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

const Rows kLedger = {
    {"设备名称", "位置", "控制范围", "维护电话"},
    {"  泵 & <阀>  ", "", "\"q\" 'a', b", "13800000001"},
    {"1号楼", "地下室B1", "生活给水", "007"},
    {"多\n行", "😀", "", ""},
};

TEST(XlsxInteropTest, OpenpyxlReadsBackEveryCell) {
  if (!runs(std::string(kPython) + " -c 'import openpyxl'")) GTEST_SKIP() << "python3-openpyxl is not installed";
  testing::TempDir dir;
  const auto book = dir / "导出.xlsx";
  const auto out = dir / "cells.json";
  std::vector<XlsxSheet> sheets = {{"设备台账", kLedger}, {"第二页", {{"a"}, {}, {"", "b"}}}};
  testing::write_file(book, write_xlsx(sheets));
  const std::string script =
      "import json, sys, openpyxl\n"
      "wb = openpyxl.load_workbook(sys.argv[1])\n"
      "out = [[ws.title, [[c.value for c in row] for row in ws.iter_rows()]] for ws in wb.worksheets]\n"
      "json.dump(out, open(sys.argv[2], 'w'))\n";
  testing::write_file(dir / "read.py", script);
  ASSERT_TRUE(runs(std::string(kPython) + " " + quoted(dir / "read.py") + " " + quoted(book) + " " + quoted(out)));

  const auto json = nlohmann::json::parse(testing::read_file(out));
  ASSERT_EQ(json.size(), sheets.size());
  for (std::size_t s = 0; s < sheets.size(); ++s) {
    EXPECT_EQ(json[s][0].get<std::string>(), sheets[s].name);
    // openpyxl squares the grid off: missing cells arrive as null.
    const auto& grid = json[s][1];
    ASSERT_EQ(grid.size(), sheets[s].rows.size());
    for (std::size_t r = 0; r < grid.size(); ++r) {
      const auto& want = sheets[s].rows[r];
      for (std::size_t c = 0; c < grid[r].size(); ++c) {
        const std::string got = grid[r][c].is_null() ? "" : grid[r][c].get<std::string>();
        EXPECT_EQ(got, c < want.size() ? want[c] : "") << "sheet " << s << " row " << r << " column " << c;
        if (c < want.size()) {
          EXPECT_FALSE(grid[r][c].is_null()) << "a written cell read as missing";
        }
      }
    }
  }
}

TEST(XlsxInteropTest, LibreOfficeConvertsTheExportToEqualCsv) {
  if (!runs("command -v libreoffice")) {
    if (on_ci()) FAIL() << "libreoffice is not installed (scripts/setup installs libreoffice-calc-nogui)";
    GTEST_SKIP() << "libreoffice is not installed";
  }
  testing::TempDir dir;
  Rows rows = kLedger;
  // LibreOffice, like Excel, decodes the escape form of control characters
  // and keeps a literal form that was protected.
  rows.push_back({"ctl\x01\x1F", "_x0041_", "&#35774;", "x"});
  testing::write_file(dir / "export.xlsx", export_devices_xlsx(rows));
  // Profile, caches and scratch files of LibreOffice all stay in the folder.
  const std::string profile = "file://" + (dir / "profile").string();
  ASSERT_TRUE(runs("cd " + quoted(dir.path()) + " && HOME=" + quoted(dir.path()) + " TMPDIR=" +
                   quoted(dir.path()) + " libreoffice -env:UserInstallation=" + profile +
                   " --headless --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1' export.xlsx"));
  EXPECT_EQ(parse_csv(testing::read_file(dir / "export.csv")), rows);
}

}  // namespace
}  // namespace norvane
