#ifndef LabelTable_h
#define LabelTable_h

#include <array>
#include <cstddef>
#include <istream>
#include <map>
#include <string>

namespace grenvo
{

/** One label of a table: its name and display colour. */
struct LabelTableEntry
{
  std::string                  name;
  std::array<unsigned char, 3> colour{ { 0, 0, 0 } };
  size_t                       line = 0; // where the table gives it
};

/** Names and colours of label values, as researchers keep them beside their
 * label images. Three layouts are read, told apart by their lines:
 * - ITK-SNAP's label description file: `value R G B alpha visible mesh "name"`,
 *   alpha from 0 to 1, visible and mesh 0 or 1;
 * - FreeSurfer's colour lookup table and 3D Slicer's colour table (.ctbl,
 *   .txt): `value name R G B A`, A from 0 to 255; the two share the layout,
 *   Slicer's files beginning with a "# Color table file" comment.
 * Lines starting with '#' and blank lines are skipped; colours run from 0 to
 * 255; values are whole numbers, each given once. */
struct LabelTable
{
  std::string                     format; // "ITK-SNAP", "FreeSurfer" or "3D Slicer"
  std::map<long, LabelTableEntry> entries;

  /** The entry of `value`; null when the table lacks it or `value` is no whole number. */
  const LabelTableEntry *
  Find(float value) const;
};

/** Reads the table from `in`; `source` names it in messages. Returns the
 * first problem as one line, "Label table 'source' line N: ...", or an empty
 * string when `table` holds the table. */
std::string
ParseLabelTable(std::istream & in, const std::string & source, LabelTable & table);

/** ParseLabelTable on the file `filename`, which must exist and be readable. */
std::string
ReadLabelTable(const std::string & filename, LabelTable & table);

} // namespace grenvo

#endif
