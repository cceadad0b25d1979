// Label tables: the three layouts read, names and colours found by value, and
// bad tables refused with one line naming the table and the line.

#include "LabelTable.h"
#include "ScratchDirectory.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>

namespace
{

// Returns the parser's message, which is empty when the table was accepted, so success is checked
// by comparing with "". The text comes from the stream; `source` only names it, but it appears in
// the messages and its ending can decide the format.
std::string
Parse(const std::string & text, grenvo::LabelTable & table, const std::string & source = "labels.txt")
{
  std::istringstream in(text);
  return grenvo::ParseLabelTable(in, source, table);
}

// Eight columns: value, red, green, blue, alpha from 0 to 1, visibility, mesh and a quoted name.
// The quotes let a name hold spaces, and alpha may be a fraction, as the 0.75 of value 12.
const char * const ItkSnapTable = "################################################\n"
                                  "# ITK-SnAP Label Description File\n"
                                  "# IDX   -R-  -G-  -B-  -A--  VIS MSH  LABEL\n"
                                  "################################################\n"
                                  "    0     0    0    0        0  0  0    \"Clear Label\"\n"
                                  "    1   255    0    0        1  1  1    \"Left hippocampus\"\n"
                                  "   12     0  128  255     0.75  1  0    \"Right hippocampus\"\n";

// Six columns, with the name second and unquoted. The last row is separated by tabs and the others
// by runs of spaces, so the parser has to take both, and it has to skip the blank lines.
const char * const FreeSurferTable = "#$Id: FreeSurferColorLUT.txt\n"
                                     "\n"
                                     "#No. Label Name:                            R   G   B   A\n"
                                     "\n"
                                     "0   Unknown                                 0   0   0   0\n"
                                     "17  Left-Hippocampus                        220 216 20  0\n"
                                     "53\tRight-Hippocampus\t220\t216\t20\t0\n";

// The columns are the same six as in the FreeSurfer text, so their number and order cannot tell
// these two layouts apart.
const char * const SlicerTable = "# Color table file /tmp/GenericAnatomyColors.txt\n"
                                 "# 3 values\n"
                                 "0 Background 0 0 0 0\n"
                                 "1 tissue 128 174 128 255\n"
                                 "2 bone 241 214 145 255\n";

TEST(LabelTable, ReadsTheThreeLayouts)
{
  struct Case
  {
    const char * text;
    const char * format;
    float        value;
    const char * name;
    int          red, green, blue;
  };
  const Case cases[] = {
    { ItkSnapTable, "ITK-SNAP", 12.0f, "Right hippocampus", 0, 128, 255 },
    { ItkSnapTable, "ITK-SNAP", 1.0f, "Left hippocampus", 255, 0, 0 },
    { FreeSurferTable, "FreeSurfer", 17.0f, "Left-Hippocampus", 220, 216, 20 },
    { FreeSurferTable, "FreeSurfer", 53.0f, "Right-Hippocampus", 220, 216, 20 },
    { SlicerTable, "3D Slicer", 2.0f, "bone", 241, 214, 145 },
  };
  for (const Case & c : cases)
  {
    grenvo::LabelTable table;
    ASSERT_EQ(Parse(c.text, table), "") << c.format;
    EXPECT_EQ(table.format, c.format);
    const grenvo::LabelTableEntry * entry = table.Find(c.value);
    // Find gives null for a value that the table lacks, so the test has to stop here before the
    // entry is read.
    ASSERT_NE(entry, nullptr) << c.format << " " << c.value;
    EXPECT_EQ(entry->name, c.name);
    EXPECT_EQ(entry->colour[0], c.red);
    EXPECT_EQ(entry->colour[1], c.green);
    EXPECT_EQ(entry->colour[2], c.blue);
  }
}

// 18 is a whole number that no row has. 17.5 would hit the row of 17 if the lookup cut off the
// fraction, and -17 would if it dropped the sign. 0 must be found, since it is a row like the
// others.
TEST(LabelTable, FindsOnlyTheWholeValuesItGives)
{
  grenvo::LabelTable table;
  ASSERT_EQ(Parse(FreeSurferTable, table), "");
  EXPECT_EQ(table.entries.size(), 3u);
  EXPECT_EQ(table.Find(18.0f), nullptr);
  EXPECT_EQ(table.Find(17.5f), nullptr);
  EXPECT_EQ(table.Find(-17.0f), nullptr);
  EXPECT_NE(table.Find(0.0f), nullptr);
}

TEST(LabelTable, AColourTableNamedCtblIsSlicers)
{
  grenvo::LabelTable table;
  // The text has no comment line to go by and six columns fit two layouts, so the ending of the
  // source name has to settle it.
  ASSERT_EQ(Parse("1 tissue 128 174 128 255\n", table, "colours.ctbl"), "");
  EXPECT_EQ(table.format, "3D Slicer");
}

TEST(LabelTable, BadTablesAreRefusedWithTheirLine)
{
  struct Case
  {
    const char * text;
    // A std::string and not a plain literal, because one message is built from LONG_MIN and
    // LONG_MAX, which differ between platforms.
    std::string  message;
  };
  const Case cases[] = {
    { "# no labels at all\n\n", "Label table 'labels.txt': holds no labels" },
    { "1 a 1 2 3\n",
      "Label table 'labels.txt' line 1: 5 columns, not 6 (value name R G B A) or 8 (value R G B alpha "
      "visible mesh \"name\")" },
    { "# header\n1 a 1 2 3 0\n2 b 300 2 3 0\n",
      "Label table 'labels.txt' line 3: red '300' is not a whole number "
      "from 0 to 255" },
    { "1 a 1 2 3 0\n2 b 1 -2 3 0\n",
      "Label table 'labels.txt' line 2: green '-2' is not a whole number from 0 to 255" },
    { "1 a 1 2 3 0\n1 b 1 2 3 0\n", "Label table 'labels.txt' line 2: label value 1 is given again (first on line 1)" },
    { "1.5 a 1 2 3 0\n",
      "Label table 'labels.txt' line 1: label value '1.5' is not a whole number from " + std::to_string(LONG_MIN) +
        " to " + std::to_string(LONG_MAX) },
    { "1 a 1 2 3 256\n", "Label table 'labels.txt' line 1: alpha '256' is not a whole number from 0 to 255" },
    { "1 a 1 2 3 0\n2 1 2 3 1 1 1 \"b\"\n",
      "Label table 'labels.txt' line 2: the columns of another kind of table than the lines before" },
    { "1 10 20 30 1.5 1 1 \"a\"\n", "Label table 'labels.txt' line 1: alpha '1.5' is not a number from 0 to 1" },
    { "1 10 20 30 1 2 1 \"a\"\n", "Label table 'labels.txt' line 1: visibility '2' is not a whole number from 0 to 1" },
    { "1 10 20 30 1 1 1 \"a\n", "Label table 'labels.txt' line 1: a quoted name is not closed" },
    { "1 10 20 30 1 1 1 \"a\" extra\n",
      "Label table 'labels.txt' line 1: 9 columns, not 6 (value name R G B A) or 8 "
      "(value R G B alpha visible mesh \"name\")" },
  };
  for (const Case & c : cases)
  {
    grenvo::LabelTable table;
    const std::string  message = Parse(c.text, table);
    EXPECT_EQ(message, c.message) << c.text;
    EXPECT_EQ(message.find('\n'), std::string::npos);
  }
}

TEST(LabelTable, ReadsAFileAndNamesOneItCannotRead)
{
  const grenvo_test::ScratchDirectory scratch;
  const std::string                   name = scratch / "FreeSurferColorLUT.txt";
  {
    // The inner block closes the stream, which writes out its buffer; otherwise the table might be
    // read before its text reached the file.
    std::ofstream out(name);
    out << FreeSurferTable;
  }
  grenvo::LabelTable table;
  ASSERT_EQ(grenvo::ReadLabelTable(name, table), "");
  EXPECT_EQ(table.Find(17.0f)->name, "Left-Hippocampus");
  EXPECT_EQ(grenvo::ReadLabelTable((scratch / "missing.txt"), table),
            "Cannot read label table '" + (scratch / "missing.txt") + "'");
}

} // namespace
