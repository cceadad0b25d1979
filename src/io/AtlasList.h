#ifndef grenvo_AtlasList_h
#define grenvo_AtlasList_h

// A library of atlases in a text file: one atlas image and its label image per line.

#include <string>
#include <vector>

namespace grenvo
{

/** Reads the atlas list `filename`: one pair per line, the atlas image's name and its label image's, separated by a
 * tab or a comma (blanks around a name are not part of it); blank lines and lines whose first non-blank character is
 * '#' are skipped. A relative name is taken relative to the list's folder. Appends the pairs in file order; returns
 * the one line that says what is wrong (naming the file, and the line for a line without exactly two names), empty
 * when the list was read. */
std::string
ReadAtlasList(const std::string & filename, std::vector<std::string> & atlases, std::vector<std::string> & labels);

} // namespace grenvo

#endif
