#ifndef PictureFont_h
#define PictureFont_h

#include "itkImage.h"
#include "itkRGBPixel.h"

#include <array>
#include <cstddef>
#include <string>

namespace grenvo
{

/** A small built-in bitmap font, 5 × 7 dots a character, for the check
 * picture's numbers, anatomical letters and label names: the letters, digits,
 * space and the printable punctuation but for ? @ \ ^ ` { | } ~ and $. */
constexpr unsigned int GlyphWidth = 5;
constexpr unsigned int GlyphHeight = 7;

/** The glyph's rows from the top, bit 4 the leftmost dot; nothing for a
 * character the font lacks. */
std::array<unsigned char, GlyphHeight>
GlyphOf(char character, bool & found);

/** Width in pixels of `text` with each dot `scale` pixels square and one dot
 * column between characters. */
size_t
TextWidth(const std::string & text, unsigned int scale);

/** Draws `text` with its top left corner at (left, top); what falls outside
 * the picture is left out. */
void
DrawText(itk::Image<itk::RGBPixel<unsigned char>, 2> * picture,
         long                                          left,
         long                                          top,
         const std::string &                           text,
         unsigned int                                  scale,
         const itk::RGBPixel<unsigned char> &          colour);

} // namespace grenvo

#endif
