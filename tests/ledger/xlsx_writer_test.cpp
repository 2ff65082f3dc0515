// The XLSX writer: package layout, part texts, escaping, failures, and that
// what it writes reads back unchanged.
#include "ledger/xlsx_writer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "ledger/xlsx_reader.h"
#include "tests/support/expect_app_error.h"
#include "tests/support/zip_archive.h"

namespace norvane {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using testing::expect_app_error;
using testing::unzip_all;
using testing::ZipEntry;

// Every part must begin with exactly this declaration, including its trailing newline; the package
// test also checks that no other newline follows it.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// Returns the first entry whose name matches, in archive order, and throws when none does, so a
// missing part fails the test with its name.
const ZipEntry& entry(const std::vector<ZipEntry>& entries, const std::string& name) {
  for (const auto& e : entries) {
    if (e.name == name) return e;
  }
  throw std::runtime_error("no entry " + name);
}

// Cuts out the text between the sheetData tags; 11 is the length of "<sheetData>". For
// "<sheetData><row/></sheetData>", open is 0 and close is 17, so the result is substr(11, 6),
// which is "<row/>".
std::string sheet_data(const std::string& sheet_xml) {
  const auto open = sheet_xml.find("<sheetData>");
  const auto close = sheet_xml.find("</sheetData>");
  return sheet_xml.substr(open + 11, close - open - 11);
}

// Expects write_xlsx to fail with the app error code "xlsx_write_failed" and exactly this message.
void expect_write_fails(const std::vector<XlsxSheet>& sheets, const std::string& message) {
  expect_app_error([&] { write_xlsx(sheets); }, "xlsx_write_failed", message);
}

TEST(XlsxWriterTest, PackageHasItsPartsInOrderDeflatedWithOneDeclarationLine) {
  // One sheet with a row and one with no rows give five fixed parts plus one worksheet part each,
  // seven in all.
  const auto entries = unzip_all(write_xlsx({{"甲", {{"a"}}}, {"乙", {}}}));
  const std::vector<std::string> names = {
      "[Content_Types].xml", "_rels/.rels",      "xl/workbook.xml",
      "xl/_rels/workbook.xml.rels", "xl/styles.xml", "xl/worksheets/sheet1.xml",
      "xl/worksheets/sheet2.xml"};
  ASSERT_EQ(entries.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(entries[i].name, names[i]);
    EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE) << names[i];
    // rfind with position 0 only matches at the start, so this checks that the part begins with
    // the declaration.
    EXPECT_EQ(entries[i].data.rfind(kDecl, 0), 0u) << names[i];
    EXPECT_EQ(entries[i].data.find('\n', kDecl.size()), std::string::npos) << names[i];
  }
}

TEST(XlsxWriterTest, TwoSheetsNumberTheirPartsAndRelationships) {
  // The "&" in the first sheet name shows that names are escaped inside the workbook attribute.
  // The relationship ids follow the sheet order, and styles takes the next id after the sheets
  // (rId3 for two sheets).
  const auto entries = unzip_all(write_xlsx({{"台账&备份", {}}, {"说明", {}}}));
  EXPECT_EQ(entry(entries, "xl/workbook.xml").data,
            kDecl +
                "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                "<sheets><sheet name=\"台账&amp;备份\" sheetId=\"1\" r:id=\"rId1\"/>"
                "<sheet name=\"说明\" sheetId=\"2\" r:id=\"rId2\"/></sheets></workbook>");
  const std::string rel_type = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  EXPECT_EQ(entry(entries, "xl/_rels/workbook.xml.rels").data,
            kDecl +
                "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                "<Relationship Id=\"rId1\" Type=\"" + rel_type +
                "worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                "<Relationship Id=\"rId2\" Type=\"" + rel_type +
                "worksheet\" Target=\"worksheets/sheet2.xml\"/>"
                "<Relationship Id=\"rId3\" Type=\"" + rel_type +
                "styles\" Target=\"styles.xml\"/></Relationships>");
  // Only the relative order of the Override entries is checked: sheets in sheet order, then
  // styles. The position of the workbook entry is not checked.
  const std::string& types = entry(entries, "[Content_Types].xml").data;
  const auto sheet1 = types.find("<Override PartName=\"/xl/worksheets/sheet1.xml\"");
  const auto sheet2 = types.find("<Override PartName=\"/xl/worksheets/sheet2.xml\"");
  const auto styles = types.find("<Override PartName=\"/xl/styles.xml\"");
  ASSERT_NE(sheet1, std::string::npos);
  ASSERT_NE(sheet2, std::string::npos);
  ASSERT_NE(styles, std::string::npos);
  EXPECT_LT(sheet1, sheet2);
  EXPECT_LT(sheet2, styles);
  EXPECT_NE(types.find("<Override PartName=\"/xl/workbook.xml\""), std::string::npos);
}

TEST(XlsxWriterTest, SheetWritesEveryCellAndEmptyRowsKeepTheirNumbers) {
  // The empty string in B1 is still written as a cell with empty text. The empty second row is
  // kept as an empty row element, so row 3 keeps its number. The spaces around "<b>" survive
  // through xml:space="preserve".
  const auto entries = unzip_all(write_xlsx({{"s", {{"a", ""}, {}, {" <b> "}}}}));
  const std::string cell = "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">";
  EXPECT_EQ(sheet_data(entry(entries, "xl/worksheets/sheet1.xml").data),
            "<row r=\"1\"><c r=\"A1" + cell + "a</t></is></c><c r=\"B1" + cell +
                "</t></is></c></row><row r=\"2\"></row><row r=\"3\"><c r=\"A3" + cell +
                " &lt;b&gt; </t></is></c></row>");

  // A sheet with no rows still writes an empty sheetData element.
  const auto empty = unzip_all(write_xlsx({{"s", {}}}));
  EXPECT_EQ(entry(empty, "xl/worksheets/sheet1.xml").data,
            kDecl +
                "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                "<sheetData></sheetData></worksheet>");
}

TEST(XlsxWriterTest, ColumnLettersContinueWithoutLimit) {
  // Letters count in bijective base 26: indices 0 to 25 are A to Z, and the 676 two-letter
  // references fill 26 to 701. Index 702, the 703rd cell, is therefore the first three-letter
  // reference, AAA.
  const std::vector<std::string> row(703, "x");
  const std::string xml = entry(unzip_all(write_xlsx({{"s", {row}}})), "xl/worksheets/sheet1.xml").data;
  std::vector<std::string> refs;
  // Each reference is the text after `<c r="` (6 characters) up to the next quote.
  for (auto pos = xml.find("<c r=\""); pos != std::string::npos; pos = xml.find("<c r=\"", pos + 1)) {
    refs.push_back(xml.substr(pos + 6, xml.find('"', pos + 6) - pos - 6));
  }
  ASSERT_EQ(refs.size(), 703u);
  const std::pair<std::size_t, const char*> expected[] = {
      {0, "A1"}, {25, "Z1"}, {26, "AA1"}, {27, "AB1"}, {51, "AZ1"}, {52, "BA1"}, {701, "ZZ1"}, {702, "AAA1"}};
  for (const auto& [position, ref] : expected) EXPECT_EQ(refs[position], ref) << position;
}

// Control characters other than tab, LF and CR become _xHHHH_. DEL (0x7F) stays as it is. An
// underscore that starts "_x" plus four hex digits plus "_" becomes _x005F_, including when the
// closing underscore comes from a following escape.
TEST(XlsxWriterTest, XmlEscape) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a<b & \"c\" 'd'>", "a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;"},
      {"设备\t\n\r\x7F", "设备\t\n\r\x7F"},
      {std::string("a\0b", 3), "a_x0000_b"},
      {"\x01\x08\x0B\x0C\x0E\x1F", "_x0001__x0008__x000B__x000C__x000E__x001F_"},
      // Underscores that would read back as an escape form are escaped.
      {"_x0041_", "_x005F_x0041_"},
      {"_x00ff_", "_x005F_x00ff_"},
      {"_x0041\x01", "_x005F_x0041_x0001_"},
      // ... and only those.
      {"_x004_ _xG041_ _y0041_ a_b _x0041", "_x004_ _xG041_ _y0041_ a_b _x0041"},
      // U+FFFE and U+FFFF take the escape form too, and protect an
      // underscore before them; U+FFFD and the characters around stay.
      {"a\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD\xEF\xBF\xBC", "a_xFFFE__xFFFF_\xEF\xBF\xBD\xEF\xBF\xBC"},
      {"_x0041\xEF\xBF\xBF", "_x005F_x0041_xFFFF_"},
      // Bytes that are not UTF-8 (a lone surrogate, a stray continuation
      // byte, a cut-off sequence) have no form in XML: U+FFFD each.
      {"a\xED\xA0\x80" "b\x80\xE6\xB3", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // On a mismatch the failure message shows the input.
  for (const auto& c : cases) EXPECT_EQ(xml_escape(c.in), c.out) << c.in;
}

// The empty name belongs to the second sheet, so the name check covers every sheet and not just
// the first.
TEST(XlsxWriterTest, RefusesNoSheetsAndUnnamedSheetsBeforeZipping) {
  expect_write_fails({}, "生成 xlsx 失败：至少需要一个工作表");
  expect_write_fails({{"一", {}}, {"", {{"a"}}}}, "生成 xlsx 失败：工作表名称不能为空");
}

TEST(XlsxWriterTest, ExportIsOneSheetNamedForTheLedger) {
  // The export puts all rows into one sheet, so it has the five fixed parts plus one worksheet.
  const auto entries = unzip_all(export_devices_xlsx({{"设备名称"}}));
  EXPECT_EQ(entries.size(), 6u);
  EXPECT_NE(entry(entries, "xl/workbook.xml").data.find("<sheet name=\"设备台账\" sheetId=\"1\" r:id=\"rId1\"/>"),
            std::string::npos);
}

// Text columns: the second cell format is the text format 49, the columns
// carry it as their style and every cell written in them carries it too;
// cells to their right stay plain.
TEST(XlsxWriterTest, TextColumnsCarryTheTextFormat) {
  // The third field, 2, makes columns A and B text columns. The cols element spans 1 to 2 with
  // style 1, and A1 and B1 get s="1", while C1 has no s attribute.
  const auto entries = unzip_all(write_xlsx({{"s", {{"a", "b", "c"}}, 2}}));
  EXPECT_NE(entry(entries, "xl/styles.xml")
                .data.find("<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" "
                           "xfId=\"0\"/><xf numFmtId=\"49\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
                           "applyNumberFormat=\"1\"/></cellXfs>"),
            std::string::npos);
  const std::string cell = "\" t=\"inlineStr\"><is><t xml:space=\"preserve\">";
  EXPECT_EQ(entry(entries, "xl/worksheets/sheet1.xml").data,
            kDecl +
                "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                "<cols><col min=\"1\" max=\"2\" width=\"9.140625\" style=\"1\"/></cols><sheetData>"
                "<row r=\"1\"><c r=\"A1\" s=\"1" + cell + "a</t></is></c><c r=\"B1\" s=\"1" + cell +
                "b</t></is></c><c r=\"C1" + cell + "c</t></is></c></row></sheetData></worksheet>");
  // The device export marks four text columns, even when the rows hold a single cell.
  EXPECT_NE(entry(unzip_all(export_devices_xlsx({{"设备名称"}})), "xl/worksheets/sheet1.xml")
                .data.find("<cols><col min=\"1\" max=\"4\" width=\"9.140625\" style=\"1\"/></cols>"),
            std::string::npos);
}

// Streamed from batches into streams, the workbook holds the rows of every
// batch in order, numbered on across batches, and is the same package as
// the one written from the whole list.
TEST(XlsxWriterTest, StreamedSheetsReadBackAsOneList) {
  Rows all;
  std::vector<Rows> batches(3);
  // Seven rows are dealt round-robin into three batches by i % 3.
  for (int i = 0; i < 7; ++i) {
    all.push_back({"设备" + std::to_string(i), "B1", "", std::to_string(i)});
    batches[static_cast<std::size_t>(i) % 3].push_back(all.back());
  }
  // Batches in the order 0, 1, 2 give rows 0,3,6 then 1,4 then 2,5.
  Rows expected;
  for (const Rows& b : batches) expected.insert(expected.end(), b.begin(), b.end());
  // The callback hands out the batches by index. It overwrites the batch it is given and returns
  // true until all three are out; returning false ends the stream.
  std::size_t next = 0;
  std::stringstream scratch;
  std::stringstream archive;
  export_devices_xlsx_streamed(
      [&](Rows& batch) {
        if (next == batches.size()) return false;
        batch = batches[next++];
        return true;
      },
      scratch, archive);
  const std::string bytes = archive.str();
  // Reading back must give the batches concatenated in the order they were handed out, not the
  // original row order.
  EXPECT_EQ(read_xlsx(bytes), expected);
  const auto streamed = unzip_all(bytes);
  const auto whole = unzip_all(export_devices_xlsx(expected));
  // The parts must match byte for byte those of the export written from the whole list, so
  // streaming changes nothing in the package.
  ASSERT_EQ(streamed.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(streamed[i].name, whole[i].name);
    EXPECT_EQ(streamed[i].data, whole[i].data) << whole[i].name;
  }
}

TEST(XlsxWriterTest, ReadsBackThroughTheReader) {
  std::vector<std::string> wide;
  for (int i = 0; i < 64; ++i) wide.push_back("c" + std::to_string(i));
  // The rows cover escaping and surrounding spaces, an empty row, and a row of empty strings. They
  // also include control characters with an embedded NUL (length 10 keeps the "\0end"), text that
  // looks like an escape, a four-byte emoji, and U+FFFE/U+FFFF. The 64-column row reaches
  // two-letter references.
  const Rows rows = {
      {"设备名称", "位置", "控制范围", "维护电话"},
      {"  泵 & <阀>  ", "", "\"q\" 'a'", "138 0000 0001"},
      {},
      {"", "", "", ""},
      {std::string("ctl\x01\x1F\0end", 10), "_x0041_", "_x0041\x02", "&#35774; &amp;"},
      {"多\n行\r\t文字", "😀"},
      {"\xEF\xBF\xBE", "_xFFFF_\xEF\xBF\xBF"},
      wide,
  };
  // The rows must read back unchanged both from a plain sheet and from the device export, which
  // adds text-column styles.
  EXPECT_EQ(read_xlsx(write_xlsx({{"s", rows}})), rows);
  EXPECT_EQ(read_xlsx(export_devices_xlsx(rows)), rows);
}

}  // namespace
}  // namespace norvane
