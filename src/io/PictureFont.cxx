/*
 * Turns text into coloured dots on an RGB picture, from a glyph table spelled out in rows of '#'
 * and '.'. GlyphOf packs a character's rows into bit masks, and DrawText tests those bits for the
 * pixels of each character, enlarging a dot to a square of `scale` pixels. TextWidth counts with
 * the same advance of GlyphWidth + 1 dots a character, so a caller can reserve the room that
 * DrawText takes.
 */
#include "PictureFont.h"

namespace grenvo
{

namespace
{

struct Glyph
{
  char         character;
  // Every string needs GlyphWidth characters, since GlyphOf reads that many without looking for
  // the end.
  const char * rows[GlyphHeight];
};

// clang-format off
const Glyph glyphs[] = {
  { '0', { ".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###." } },
  { '1', { "..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###." } },
  { '2', { ".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####" } },
  { '3', { "#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###." } },
  { '4', { "...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#." } },
  { '5', { "#####", "#....", "####.", "....#", "....#", "#...#", ".###." } },
  { '6', { "..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###." } },
  { '7', { "#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..." } },
  { '8', { ".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###." } },
  { '9', { ".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.." } },
  { '-', { ".....", ".....", ".....", "#####", ".....", ".....", "....." } },
  { '+', { ".....", "..#..", "..#..", "#####", "..#..", "..#..", "....." } },
  { '.', { ".....", ".....", ".....", ".....", ".....", ".##..", ".##.." } },
  { 'e', { ".....", ".....", ".###.", "#...#", "#####", "#....", ".###." } },
  { 'i', { "..#..", ".....", ".##..", "..#..", "..#..", "..#..", ".###." } },
  { 'n', { ".....", ".....", "#.##.", "##..#", "#...#", "#...#", "#...#" } },
  { 'f', { "..##.", ".#..#", ".#...", "###..", ".#...", ".#...", ".#..." } },
  { 'a', { ".....", ".....", ".###.", "....#", ".####", "#...#", ".####" } },
  { 'A', { ".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#" } },
  { 'I', { ".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###." } },
  { 'L', { "#....", "#....", "#....", "#....", "#....", "#....", "#####" } },
  { 'P', { "####.", "#...#", "#...#", "####.", "#....", "#....", "#...." } },
  { 'R', { "####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#" } },
  { 'S', { ".####", "#....", "#....", ".###.", "....#", "....#", "####." } },
};
// clang-format on

} // namespace

// The scan does not stop at a match, so a character may stand in the table only once: the rows of
// a second entry would be merged into the first. Without a match the rows stay zero.
std::array<unsigned char, GlyphHeight>
GlyphOf(char character, bool & found)
{
  std::array<unsigned char, GlyphHeight> bits{};
  found = false;
  for (const Glyph & glyph : glyphs)
  {
    if (glyph.character != character)
    {
      continue;
    }
    found = true;
    for (unsigned int row = 0; row < GlyphHeight; ++row)
    {
      for (unsigned int column = 0; column < GlyphWidth; ++column)
      {
        if (glyph.rows[row][column] == '#')
        {
          // The leftmost column goes to the highest of the five bits: ".##.." becomes 01100, or
          // 12.
          bits[row] |= static_cast<unsigned char>(1u << (GlyphWidth - 1 - column));
        }
      }
    }
  }
  return bits;
}

size_t
TextWidth(const std::string & text, unsigned int scale)
{
  // The last character has no gap after it: "12" at scale 2 is (2 * 6 - 1) * 2 = 22 pixels. Empty
  // text is handled apart because 0 - 1 would wrap around in size_t.
  return text.empty() ? 0 : (text.size() * (GlyphWidth + 1) - 1) * scale;
}

void
DrawText(itk::Image<itk::RGBPixel<unsigned char>, 2> * picture,
         long                                          left,
         long                                          top,
         const std::string &                           text,
         unsigned int                                  scale,
         const itk::RGBPixel<unsigned char> &          colour)
{
  const auto & region = picture->GetBufferedRegion();
  for (size_t k = 0; k < text.size(); ++k)
  {
    bool       found = false;
    // `found` is not looked at: a character the font lacks has no bits set and leaves a blank of
    // the usual width.
    const auto bits = GlyphOf(text[k], found);
    const long glyphLeft = left + static_cast<long>(k * (GlyphWidth + 1) * scale);
    for (unsigned int row = 0; row < GlyphHeight * scale; ++row)
    {
      for (unsigned int column = 0; column < GlyphWidth * scale; ++column)
      {
        // Dividing by `scale` leads from a pixel back to its dot: at scale 2, columns 0 and 1 both
        // test bit 4.
        if (!(bits[row / scale] & (1u << (GlyphWidth - 1 - column / scale))))
        {
          continue;
        }
        const itk::Index<2> index = { { glyphLeft + static_cast<long>(column), top + static_cast<long>(row) } };
        // SetPixel does not check its index, so this test keeps overhanging text from writing
        // outside the buffer.
        if (region.IsInside(index))
        {
          picture->SetPixel(index, colour);
        }
      }
    }
  }
}

} // namespace grenvo
