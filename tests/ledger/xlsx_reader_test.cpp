// The XLSX reader: workbooks made by openpyxl and LibreOffice, the scanner's
// rules on hand-made sheets, escapes, and every way an upload can be bad.
#include "ledger/xlsx_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_archive.h"

namespace norvane {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using testing::make_zip;
using testing::ZipEntry;

std::filesystem::path fixture(const std::string& name) {
  return testing::source_dir() / "tests" / "ledger" / "fixtures" / name;
}

// A workbook of just a sheet part and, when given, a shared-strings part.
std::string workbook(const std::string& sheet_xml, const std::string& shared_xml = "",
                     const std::string& sheet_name = "xl/worksheets/sheet1.xml") {
  std::vector<ZipEntry> entries;
  if (!shared_xml.empty()) entries.push_back({"xl/sharedStrings.xml", shared_xml});
  entries.push_back({sheet_name, sheet_xml});
  return make_zip(entries);
}

std::string sheet(const std::string& rows) {
  return "<worksheet><sheetData>" + rows + "</sheetData></worksheet>";
}

std::string bad_xlsx_message(const std::string& bytes) {
  try {
    read_xlsx(bytes);
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "bad_xlsx");
    return e.what();
  }
  return "(no error)";
}

const std::vector<std::string> kHeader = {"设备名称", "位置", "控制范围", "维护电话"};

// The text limit of the tests that keep texts short.
constexpr std::size_t kShortTexts = 20;

TEST(XlsxReaderTest, ReadsWorkbooksOfOtherPrograms) {
  const Rows libreoffice = {kHeader,
                            {"1号水泵", "地下室B1", "生活给水", "13800000001"},
                            {"配电柜", "一层", "", "010-8888"},
                            {"风机 & <阀>", "屋顶", "排烟", "13900000002"}};
  const struct {
    const char* file;
    Rows rows;
  } cases[] = {
      // Inline strings whose Chinese text is all character references; the
      // formatted empty cells of row 4 are written as c elements without a
      // value, which makes four empty texts.
      {"openpyxl_inline.xlsx",
       {kHeader,
        {"1号水泵", "地下室B1", "生活给水", "13800000001"},
        {"配电柜", "一层", "", "010-8888"},
        {"", "", "", ""},
        {"  风机 & <阀>  ", "屋顶", "排烟", "13900000002"}}},
      // Shared strings, some as rich-text runs; the all-empty CSV line made
      // no row element.
      {"libreoffice_shared.xlsx", libreoffice},
      {"mixed_case_names.xlsx", libreoffice},
      // The first tab is read even though sheet2.xml comes first in the
      // archive's directory.
      {"other_sheet_first.xlsx", {{"列名", "含义与要求"}, {"设备名称", "必填"}}},
      // Without sheet1.xml, the first sheet entry of the directory.
      {"no_sheet1.xlsx", {{"sheet three"}}},
      // Every element under the prefix x, as .NET writers write them.
      {"prefixed_elements.xlsx", {kHeader, {"1号水泵", "地下室B1", "生活给水", "13800000001"}}},
      {"single_quoted.xlsx", {kHeader, {"配电柜", "一层", "生活给水", "13800000001"}}},
      // Cells without references: a styled empty cell and a jump to C keep
      // the places of the cells after them.
      {"no_cell_refs.xlsx", {kHeader, {"风机", "屋顶", "", "13900000002"}, {"阀门", "", "消防", "110"}}},
      // Phonetic runs are left out; rich-text runs are joined.
      {"phonetic_runs.xlsx", {kHeader, {"粗 体", "東京", "給水", "13800000001"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = testing::read_file(fixture(c.file));
    ASSERT_FALSE(bytes.empty()) << "missing fixture " << fixture(c.file);
    EXPECT_EQ(read_xlsx(bytes), c.rows);
  }
}

TEST(XlsxReaderTest, ScansCellsRowsAndValues) {
  const std::string sst =
      "<sst count=\"10\"><si><t>零</t></si><si><r><rPr><b/></rPr><t>rich</t></r><r><t xml:space=\"preserve\"> "
      "runs</t></r></si><si><t>&amp;lt;</t></si><si><t/></si><si><t>4</t></si><si><t>5</t></si>"
      "<si><t>6</t></si><si><t>7</t></si><si><t>8</t></si><si><t>9</t></si></sst>";
  const struct {
    const char* what;
    std::string rows;
    Rows expected;
  } cases[] = {
      {"cells at A and C leave B empty",
       "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a</t></is></c><c r=\"C1\"><v>3</v></c></row>",
       {{"a", "", "3"}}},
      {"no r follows the cell before, column BM dropped, BL kept at 63, lower-case letters read",
       "<row><c t=\"inlineStr\"><is><t>x</t></is></c><c r=\"BM1\"><v>1</v></c><c r=\"BL1\"><v>2</v></c>"
       "<c r=\"b1\"><v>b</v></c><c r=\"1\"><v>no column</v></c></row>",
       {[] {
         std::vector<std::string> r(64);
         r[0] = "x";
         r[1] = "b";
         r[63] = "2";
         return r;
       }()}},
      {"a self-closing styled cell does not lengthen the row",
       "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"D2\" s=\"3\"/></row>", {{"1"}}},
      {"a self-closing row disappears; an empty row element stays",
       "<row r=\"2\"><c r=\"A2\"><v>2</v></c></row><row r=\"3\"/><row r=\"4\"><c r=\"A4\"><v>4</v></c></row>"
       "<row r=\"5\"></row><row r=\"6\"/>",
       {{"2"}, {"4"}, {}}},
      {"shared strings: rich runs joined, escaped once, self-closing t, past the end, letters, sign, huge",
       "<row><c r=\"A1\" t=\"s\"><v>1</v></c><c r=\"B1\" t=\"s\"><v>2</v></c><c r=\"C1\" t=\"s\"><v>3</v></c>"
       "<c r=\"D1\" t=\"s\"><v>10</v></c><c r=\"E1\" t=\"s\"><v>ab</v></c><c r=\"F1\" t=\"s\"><v> +9</v></c>"
       "<c r=\"G1\" t=\"s\"><v>-1</v></c><c r=\"H1\" t=\"s\"><v>4294967296</v></c>"
       "<c r=\"I1\" t=\"s\"></c><c r=\"J1\" t=\"s\"><v>0</v></c></row>",
       {{"rich runs", "&lt;", "", "", "", "9", "", "", "", "零"}}},
      {"values of other types arrive as stored; a later cell at the same column wins",
       "<row><c r=\"A1\" t=\"b\"><v>1</v></c><c r=\"B1\" t=\"str\"><f>X</f><v>a&amp;b</v></c>"
       "<c r=\"C1\" t=\"n\"><v>1.5E+10</v></c><c r=\"A1\"><v>again</v></c><c r=\"D1\" t=\"e\"></c></row>",
       {{"again", "a&b", "1.5E+10", ""}}},
      {"a missing end marker ends the row and the sheet",
       "<row><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>2</v></row><row><c r=\"A2\"><v>3</v></c></row>",
       {{"1"}, {"3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_xlsx(workbook(sheet(c.rows), sst)), c.expected);
  }
}

// SpreadsheetML as other programs write it: elements under a prefix bound
// to the spreadsheet namespace, single quotes, white space around "=",
// cells without a reference, phonetic runs, a ">" inside an attribute
// value, comments and CDATA. Elements of other namespaces are not cells,
// whatever their names.
TEST(XlsxReaderTest, ReadsSpreadsheetMlAsOtherProgramsWriteIt) {
  const std::string main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const struct {
    const char* what;
    std::string sheet;
    std::string shared;
    Rows expected;
  } cases[] = {
      {"prefixed elements",
       "<x:worksheet xmlns:x=\"" + main_ns + "\"><x:sheetData><x:row r=\"1\"><x:c r=\"A1\" t=\"s\"><x:v>0</x:v></x:c>"
           "<x:c r=\"B1\" t=\"inlineStr\"><x:is><x:t>b</x:t></x:is></x:c><x:c r=\"C1\"><x:v>3</x:v></x:c></x:row>"
           "</x:sheetData></x:worksheet>",
       "<s:sst xmlns:s=\"" + main_ns + "\"><s:si><s:t>a</s:t></s:si></s:sst>",
       {{"a", "b", "3"}}},
      {"the strict namespace under a prefix",
       "<m:worksheet xmlns:m=\"http://purl.oclc.org/ooxml/spreadsheetml/main\"><m:sheetData><m:row><m:c r=\"A1\">"
       "<m:v>1</m:v></m:c></m:row></m:sheetData></m:worksheet>",
       "", {{"1"}}},
      {"other namespaces, prefixed or default, hold no rows and no cells",
       "<worksheet xmlns=\"" + main_ns + "\" xmlns:o=\"urn:other\"><sheetData><o:row><c r=\"A1\"><v>no</v></c></o:row>"
           "<row><c r=\"A1\"><v>1</v></c><o:c r=\"B1\"><v>no</v></o:c><c r=\"C1\"><o:v>no</o:v><v>3</v></c></row>"
           "<ext xmlns=\"urn:other\"><row><c r=\"A1\"><v>no</v></c></row></ext>"
           "<row><c r=\"A2\"><v>2</v></c></row><x:row xmlns:x=\"" + main_ns + "\"><x:c><x:v>x</x:v></x:c></x:row>"
           "<x:row><x:c><x:v>undeclared</x:v></x:c></x:row></sheetData></worksheet>",
       "", {{"1", "", "3"}, {"2"}, {"x"}}},
      {"single quotes and white space around =",
       "<worksheet><sheetData><row r='1'><c r = 'B1' t='inlineStr'><is><t>b</t></is></c>"
       "<c\tr='A1'\nt=\"s\"><v>0</v></c></row></sheetData></worksheet>",
       "<sst><si><t>a</t></si></sst>", {{"a", "b"}}},
      {"cells without a reference follow the cell before, styled empty ones too",
       "<worksheet><sheetData><row><c><v>1</v></c><c r=\"C1\"><v>3</v></c><c><v>4</v></c><c s=\"1\"/>"
       "<c><v>6</v></c></row><row><c><v>again A</v></c></row></sheetData></worksheet>",
       "", {{"1", "", "3", "4", "", "6"}, {"again A"}}},
      {"phonetic runs are not text",
       "<worksheet><sheetData><row><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"inlineStr\"><is><t>漢</t>"
       "<rPh sb=\"0\" eb=\"1\"><t>かん</t></rPh><phoneticPr fontId=\"1\"/></is></c></row></sheetData></worksheet>",
       "<sst><si><r><rPr><b/></rPr><t>粗</t></r><r><t xml:space=\"preserve\"> 体</t></r>"
       "<rPh sb=\"0\" eb=\"1\"><t>ふりがな</t></rPh><phoneticPr fontId=\"1\" type=\"noConversion\"/></si>"
       "<si/><si><t>two</t></si></sst>",
       {{"粗 体", "漢"}}},
      {"an empty shared string keeps its place",
       "<worksheet><sheetData><row><c r=\"A1\" t=\"s\"><v>1</v></c><c r=\"B1\" t=\"s\"><v>2</v></c></row>"
       "</sheetData></worksheet>",
       "<sst><si><t>zero</t></si><si/><si><t>two</t></si></sst>", {{"", "two"}}},
      {"a > in an attribute value, comments, CDATA and a declaration",
       "<?xml version=\"1.0\"?><!DOCTYPE worksheet [<!ENTITY e \"<row>\">]><worksheet><sheetData>"
       "<!-- <row><c r=\"A1\"><v>no</v></c></row> --><row><c r=\"A1\" o=\"a>b\" p='<c r=\"B1\">'><v>1</v></c>"
       "<c r=\"B1\" t=\"inlineStr\"><is><t><![CDATA[<&amp;>]]></t></is></c></row></sheetData></worksheet>",
       "", {{"1", "<&amp;>"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_xlsx(workbook(c.sheet, c.shared)), c.expected);
  }
}

// The parts are read a chunk at a time: a sheet far larger than a chunk,
// whose rows differ in length so that every kind of token is cut somewhere,
// reads as it would whole; the import's view keeps only the columns asked
// for.
TEST(XlsxReaderTest, PartsReadInChunksGiveEveryRow) {
  Rows expected;
  std::string rows;
  std::string shared = "<sst>";
  constexpr int kRows = 6000;
  for (int i = 0; i < kRows; ++i) {
    const std::string n = std::to_string(i);
    const std::string text = std::string(static_cast<std::size_t>(i % 37), 'x') + "&amp;" + n;
    shared += "<si><r><t>s" + n + "</t></r><rPh><t>p</t></rPh></si>";
    rows += "<row r=\"" + std::to_string(i + 1) + "\" spans='1:5'><c r=\"A" + std::to_string(i + 1) +
            "\" t=\"s\"><v>" + n + "</v></c><!-- " + n + " --><c t='inlineStr' o=\"" + std::string(i % 11, '>') +
            "\"><is><t><![CDATA[" + n + "]]></t><t>" + text + "</t></is></c><c r=\"E1\"><v>" + n + "</v></c></row>";
    expected.push_back({"s" + n, n + std::string(static_cast<std::size_t>(i % 37), 'x') + "&" + n, "", "", n});
  }
  shared += "</sst>";
  const std::string bytes = workbook(sheet(rows), shared);
  EXPECT_EQ(read_xlsx(bytes), expected);

  std::size_t seen = 0;
  const XlsxReadStats stats =
      for_each_xlsx_row(bytes, 2, kXlsxWholeTexts, [&](std::size_t number, std::vector<std::string>& cells) {
        ASSERT_LT(seen, expected.size());
        EXPECT_EQ(number, seen + 1);
        EXPECT_EQ(cells, (std::vector<std::string>{expected[seen][0], expected[seen][1]}));
        ++seen;
      });
  EXPECT_EQ(seen, expected.size());
  EXPECT_EQ(stats.blank_rows, 0u);
}

// A text reaches the reader in pieces: cut where a chunk of the part ends,
// or where markup such as a comment stands inside it. However it is cut,
// inside an escape or a UTF-8 sequence included, it reads as it would
// whole, as a shared string, an inline string and a value alike, and so
// does its stand-in under a text limit.
TEST(XlsxReaderTest, TextsReadTheSameHowTheirPiecesFall) {
  const std::string raw =
      "  前&amp;后&#x5907;&#35774;&lt;_x0041__xD83D__xDE00_😀_x005F_x0041_&#95;x0041_&#x1F600;\v多余的文字 ";
  const std::string whole = "  前&后备设<A😀😀_x0041_A😀\v多余的文字 ";
  // The first 21 code points of the trimmed text; the vertical tab inside
  // it is a character XML cannot hold.
  const std::string stand_in = "前&后备设<A😀😀_x0041_A😀\v多余\x01…";
  ASSERT_EQ(xml_unescape(raw), whole);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{7},
                                  std::size_t{13}, std::size_t{17}, raw.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
    std::string cut;
    for (std::size_t at = 0; at < raw.size(); at += piece) cut += raw.substr(at, piece) + "<!---->";
    const std::string rows = "<row><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"inlineStr\"><is><t>" + cut +
                             "</t></is></c><c r=\"C1\" t=\"str\"><v>" + cut + "</v></c></row>";
    const std::string bytes = workbook(sheet(rows), "<sst><si><t>" + cut + "</t></si></sst>");
    EXPECT_EQ(read_xlsx(bytes), (Rows{{whole, whole, whole}}));
    Rows handed;
    for_each_xlsx_row(bytes, 3, kShortTexts, [&](std::size_t, std::vector<std::string>& cells) {
      handed.push_back(cells);
    });
    EXPECT_EQ(handed, (Rows{{stand_in, stand_in, stand_in}}));
  }
}

// The import's view of a sheet: each row with the number a spreadsheet
// shows for it, rows without cells left out and counted (the first row
// kept, being the header).
TEST(XlsxReaderTest, SheetRowsCarryTheirNumbersAndLeaveBlankRowsOut) {
  const struct {
    const char* what;
    std::string rows;
    Rows expected;
    std::vector<std::size_t> numbers;
    std::size_t blank_rows;
  } cases[] = {
      {"numbers from r, rows that skip numbers, blank rows counted",
       "<row r=\"1\"><c r=\"A1\"><v>h</v></c></row><row r=\"2\"></row><row r=\"3\"><c r=\"A3\" s=\"1\"/></row>"
       "<row r=\"7\"><c r=\"A7\"><v>7</v></c></row><row r=\"8\"></row>",
       {{"h"}, {"7"}}, {1, 7}, 3},
      {"without r a row follows the one before",
       "<row><c r=\"A1\"><v>h</v></c></row><row r=\"5\"><c r=\"A5\"><v>5</v></c></row>"
       "<row><c r=\"A6\"><v>6</v></c></row>",
       {{"h"}, {"5"}, {"6"}}, {1, 5, 6}, 0},
      {"a blank first row stays: it is the header",
       "<row r=\"1\"></row><row r=\"2\"><c r=\"A2\"><v>2</v></c></row>", {{}, {"2"}}, {1, 2}, 0},
      {"a self-closing row does not take the number of the row read after it",
       "<row r=\"1\"><c r=\"A1\"><v>h</v></c></row><row r=\"3\"/><row r=\"4\"><c r=\"A4\"><v>4</v></c></row>",
       {{"h"}, {"4"}}, {1, 4}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const XlsxSheetRows sheet_rows = read_xlsx_sheet(workbook(sheet(c.rows)));
    EXPECT_EQ(sheet_rows.rows, c.expected);
    EXPECT_EQ(sheet_rows.numbers, c.numbers);
    EXPECT_EQ(sheet_rows.blank_rows, c.blank_rows);
  }
}

TEST(XlsxReaderTest, SheetWithoutRowsIsEmptyAndWorkbookWithoutSharedStringsReads) {
  EXPECT_EQ(read_xlsx(workbook(sheet(""))), Rows{});
  EXPECT_EQ(read_xlsx(workbook(sheet("<row><c r=\"A1\" t=\"s\"><v>0</v></c></row>"))), Rows{{""}});
}

TEST(XlsxReaderTest, ChoosesSheetOneByNameInAnyCaseElseTheFirstSheetEntry) {
  const std::string one = sheet("<row><c r=\"A1\"><v>one</v></c></row>");
  const std::string two = sheet("<row><c r=\"A1\"><v>two</v></c></row>");
  const std::string three = sheet("<row><c r=\"A1\"><v>three</v></c></row>");
  EXPECT_EQ(read_xlsx(make_zip({{"xl/worksheets/sheet2.xml", two}, {"XL/WORKSHEETS/SHEET1.XML", one}})),
            Rows{{"one"}});
  // The walk compares bytes: an upper-case name is not a sheet entry, nor is
  // a name with the wrong ending.
  EXPECT_EQ(read_xlsx(make_zip({{"XL/WORKSHEETS/SHEET3.XML", three},
                                {"xl/worksheets/sheet3.xml.bak", three},
                                {"xl/worksheets/sheet2.xml", two}})),
            Rows{{"two"}});
  // An empty sheet1.xml falls through to the walk, which takes the first
  // match even when that is the same empty entry.
  EXPECT_EQ(bad_xlsx_message(make_zip({{"xl/worksheets/sheet1.xml", ""}, {"xl/worksheets/sheet2.xml", two}})),
            "xlsx 里找不到工作表（xl/worksheets/sheet*.xml）");
  EXPECT_EQ(read_xlsx(make_zip({{"xl/worksheets/sheet2.xml", two}, {"xl/worksheets/sheet1.xml", ""}})),
            Rows{{"two"}});
}

TEST(XlsxReaderTest, RefusesWhatIsNotAReadableWorkbook) {
  const std::string good = workbook(sheet("<row><c r=\"A1\"><v>12345678</v></c></row>"));
  std::string bad_crc = good;
  bad_crc[bad_crc.find("12345678")] = '9';
  std::string truncated = good.substr(0, good.size() - 10);
  const struct {
    const char* what;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"no bytes", "", "导入文件为空"},
      {"a text file", "设备名称,位置,控制范围,维护电话\n", "无法读取该文件：不是有效的 xlsx（zip 结构不完整）"},
      {"a cut-off archive", truncated, "无法读取该文件：不是有效的 xlsx（zip 结构不完整）"},
      {"a zip without worksheets", make_zip({{"xl/workbook.xml", "<workbook/>"}}),
       "xlsx 里找不到工作表（xl/worksheets/sheet*.xml）"},
      {"a sheet that fails its checksum", bad_crc, "无法读取该文件：xlsx 内的条目已损坏或无法解压"},
      {"damaged shared strings",
       [] {
         std::string b = workbook(sheet(""), "<sst><si><t>abcdefgh</t></si></sst>");
         b[b.find("abcdefgh")] = 'z';
         return b;
       }(),
       "无法读取该文件：xlsx 内的条目已损坏或无法解压"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(bad_xlsx_message(c.bytes), c.message);
  }
}

// A zip bomb: far below the 8 MiB upload limit, far above what it inflates to.
TEST(XlsxReaderTest, InflateCapsStopZipBombs) {
  const std::string too_large = "无法读取该文件：xlsx 解压后超过 64 MiB";
  std::string big(kXlsxMaxEntryBytes + 1, ' ');
  const std::string one_entry = make_zip({{"xl/worksheets/sheet1.xml", big, ZIP_CM_DEFLATE}});
  EXPECT_LT(one_entry.size(), 1u << 20);
  EXPECT_EQ(bad_xlsx_message(one_entry), too_large);

  // Two entries each below the cap, together above it.
  std::string half(kXlsxMaxInflatedBytes / 2 + 1, ' ');
  EXPECT_EQ(bad_xlsx_message(make_zip({{"xl/sharedStrings.xml", half, ZIP_CM_DEFLATE},
                                       {"xl/worksheets/sheet1.xml", half, ZIP_CM_DEFLATE}})),
            too_large);
}

TEST(XlsxReaderTest, ResultCapsStopPaddingAndSharedStringCopies) {
  // Every row a single cell at BL, padded to 64 texts.
  std::string rows;
  const std::size_t row_count = kXlsxMaxCells / 64 + 1;
  for (std::size_t i = 0; i < row_count; ++i) rows += "<row><c r=\"BL1\"><v>1</v></c></row>";
  EXPECT_EQ(bad_xlsx_message(make_zip({{"xl/worksheets/sheet1.xml", sheet(rows), ZIP_CM_DEFLATE}})),
            "无法读取该文件：工作表的单元格过多");

  // One long shared string named by many cells: the cap counts the whole
  // text of every cell also where only a short stand-in of it is kept, and
  // the text as unescaped, whatever its escapes took in the part.
  const std::size_t mib = std::size_t{1} << 20;
  std::string escaped;
  for (std::size_t i = 0; i < mib; ++i) escaped += "&amp;";
  const struct {
    const char* what;
    std::string text;
  } strings[] = {{"plain", std::string(mib, 'x')}, {"as entities", escaped}};
  const std::size_t cells_within = static_cast<std::size_t>(kXlsxMaxTextBytes / mib);
  for (const auto& string : strings) {
    for (const std::size_t count : {cells_within, cells_within + 1}) {
      SCOPED_TRACE(std::string(string.what) + ", cells: " + std::to_string(count));
      std::string cells = "<row>";
      for (std::size_t i = 0; i < count; ++i) cells += "<c r=\"A1\" t=\"s\"><v>0</v></c>";
      cells += "</row>";
      const std::string bytes = make_zip({{"xl/sharedStrings.xml", "<sst><si><t>" + string.text + "</t></si></sst>",
                                           ZIP_CM_DEFLATE},
                                          {"xl/worksheets/sheet1.xml", sheet(cells)}});
      const std::string expected = count > cells_within ? "无法读取该文件：工作表的文字过多" : "(no error)";
      EXPECT_EQ(bad_xlsx_message(bytes), expected);
      std::string limited = "(no error)";
      try {
        for_each_xlsx_row(bytes, 1, kShortTexts, [](std::size_t, std::vector<std::string>&) {});
      } catch (const AppError& e) {
        limited = e.what();
      }
      EXPECT_EQ(limited, expected);
    }
  }
}

// Under a text limit no long text is kept: not a shared string, an inline
// string or a value, whatever its column, nor markup the reader passes
// over. The parts hold some MiB; what the read keeps stays within a few
// chunks of inflated bytes, and every text handed over is a short stand-in.
TEST(XlsxReaderTest, LongTextsAreNotKeptUnderATextLimit) {
  const std::size_t long_bytes = std::size_t{1} << 20;
  const std::string text(long_bytes, 'x');
  std::string shared = "<sst><si><t>" + text + "</t></si>";
  for (int i = 0; i < 1000; ++i) shared += "<si><t>" + std::string(200, 'y') + "</t></si>";
  shared += "<!--" + text + "--></sst>";
  const std::string rows =
      "<row><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"inlineStr\"><is><t>" + text +
      "</t></is></c><c r=\"C1\" t=\"str\"><v>" + text + "</v></c><c r=\"D1\" t=\"inlineStr\"><is><t><![CDATA[" +
      text + "]]></t></is></c><c r=\"E1\" t=\"inlineStr\"><is><t>" + text + "</t></is></c></row><!--" + text +
      "--><?pi " + text + "?><row><c r=\"A2\" t=\"s\"><v>7</v></c></row>";
  const std::string bytes = make_zip({{"xl/sharedStrings.xml", shared, ZIP_CM_DEFLATE},
                                      {"xl/worksheets/sheet1.xml", sheet(rows), ZIP_CM_DEFLATE}});
  const std::string stand_in = std::string(kShortTexts + 1, 'x') + "…";
  Rows handed;
  const XlsxReadStats stats =
      for_each_xlsx_row(bytes, 4, kShortTexts, [&](std::size_t, std::vector<std::string>& cells) {
        handed.push_back(cells);
      });
  EXPECT_EQ(handed, (Rows{{stand_in, stand_in, stand_in, stand_in}, {std::string(kShortTexts + 1, 'y') + "…"}}));
  // The shared strings: a stand-in of each, and their index.
  EXPECT_LT(stats.shared_string_bytes, std::size_t{64} << 10);
  EXPECT_LT(stats.held_markup_bytes, std::size_t{512} << 10);
}


TEST(XlsxReaderTest, XmlUnescape) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
      {"&amp;lt;", "&lt;"},
      {"&#35774;&#x5907;&#X5907;&#65;", "设备&#X5907;A"},
      {"&#x1F600;&#1114111;", "😀\xF4\x8F\xBF\xBF"},
      // 0, surrogates, past U+10FFFF, no digits, bad digits: as written.
      {"&#0;&#xD800;&#55296;&#x110000;&#;&#x;&#12a;&#xG;", "&#0;&#xD800;&#55296;&#x110000;&#;&#x;&#12a;&#xG;"},
      // The ";" more than 10 bytes after "&", or missing.
      {"&#000035774;", "&#000035774;"},
      {"a & b;", "a & b;"},
      {"a &b", "a &b"},
      {"&nbsp;&AMP;", "&nbsp;&AMP;"},
      {"_x000A__x000d_ _x0041_", "\n\r A"},
      {"_x0000_", std::string(1, '\0')},
      {"_xD83D__xDE00_", "😀"},
      {"_xD83D_ _xDE00_ _xD83D__x0041_", "_xD83D_ _xDE00_ _xD83D_A"},
      {"_x005F_x0041_", "_x0041_"},
      {"_x41_ _x00G1_ _X0041_ _x0041", "_x41_ _x00G1_ _X0041_ _x0041"},
      // References are decoded before the spreadsheet form.
      {"&#95;x0041_", "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(xml_unescape(c.in), c.out) << c.in;
}

TEST(XlsxReaderTest, XmlAttributeAndTText) {
  EXPECT_EQ(xml_attribute("<c r=\"B2\" t=\"s\"", "r"), "B2");
  EXPECT_EQ(xml_attribute("<c r=\"B2\" t=\"s\"", "t"), "s");
  EXPECT_EQ(xml_attribute("<c r=\"B2\" s=\"1\"", "t"), "");
  EXPECT_EQ(xml_attribute("<c r='B2'", "r"), "B2");
  EXPECT_EQ(xml_attribute("<c\tr = \"B2\"", "r"), "B2");
  EXPECT_EQ(xml_attribute("<c rr=\"B2\" x:r=\"C3\"", "r"), "");
  EXPECT_EQ(xml_attribute("<c r=\"", "r"), "");
  EXPECT_EQ(xml_attribute("<c r=\"B2", "r"), "");
  EXPECT_EQ(xml_attribute("<c r=\"&amp;\"", "r"), "&amp;");

  EXPECT_EQ(xml_t_text("<si><r><t>a&amp;</t></r><r><t xml:space=\"preserve\"> b</t></r>"
                       "<rPh sb=\"0\" eb=\"1\"><t>ph</t></rPh></si>"),
            "a& b");
  EXPECT_EQ(xml_t_text("<si><t/></si>"), "");
  EXPECT_EQ(xml_t_text("<t>unclosed"), "");
}

}  // namespace
}  // namespace norvane
