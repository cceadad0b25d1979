// The check picture: panel sizes and aspect, the anatomical orientation of the
// panels from the direction cosines, exact label colours, the legend and the
// font it is written in.

#include "LabelTable.h"
#include "PictureFont.h"
#include "QualityPicture.h"
#include "SyntheticImages.h"

#include "itkImage.h"
#include "itkImageRegionIteratorWithIndex.h"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace
{

using grenvo::PicturePixel;
using grenvo::PictureType;
template <unsigned int D>
using ImageType = itk::Image<float, D>;
using Matrix3 = std::array<std::array<double, 3>, 3>; // [physical LPS axis][index axis]

// Each column is the physical direction of one index axis. Here index axis 0 runs to the left,
// axis 1 to posterior and axis 2 to superior.
const Matrix3 Identity = { { { { 1, 0, 0 } }, { { 0, 1, 0 } }, { { 0, 0, 1 } } } };

// An image of the shared image maker, placed with the given spacing and
// direction cosines.
template <unsigned int D>
typename ImageType<D>::Pointer
MakeImage(const std::array<size_t, D> &                       size,
          const std::array<double, D> &                       spacing,
          const Matrix3 &                                     direction,
          const std::function<float(const itk::Index<D> &)> & value)
{
  itk::Size<D>                         imageSize;
  typename ImageType<D>::SpacingType   imageSpacing;
  typename ImageType<D>::DirectionType imageDirection;
  for (unsigned int row = 0; row < D; ++row)
  {
    imageSize[row] = size[row];
    imageSpacing[row] = spacing[row];
    for (unsigned int column = 0; column < D; ++column)
    {
      // Only the upper left D by D block is read, so a 2-D image can be placed with the same
      // Matrix3 as a 3-D one and the third row and column have no effect.
      imageDirection(row, column) = direction[row][column];
    }
  }
  auto image = grenvo_test::MakeImage<D>(imageSize, value, imageSpacing);
  // The value function works on voxel indices, so setting the direction afterwards changes where
  // the voxels lie in space but not what they hold.
  image->SetDirection(imageDirection);
  return image;
}

// Gives an image on the same grid as another one, with one value throughout. CopyInformation
// brings spacing, origin and direction but no pixels, so the region has to be set and the buffer
// allocated before it can be filled.
template <unsigned int D>
typename ImageType<D>::Pointer
Constant(const typename ImageType<D>::Pointer & grid, float value)
{
  auto image = ImageType<D>::New();
  image->CopyInformation(grid);
  image->SetRegions(grid->GetBufferedRegion());
  image->Allocate();
  image->FillBuffer(value);
  return image;
}

PicturePixel
Pixel(const PictureType * picture, size_t x, size_t y)
{
  // itk::Image::GetPixel does not check its index, so callers must keep x and y inside the
  // picture. Tests that derive positions from a layout therefore compare the picture's size with
  // the layout's, or take both from the same geometry.
  return picture->GetPixel({ { static_cast<itk::IndexValueType>(x), static_cast<itk::IndexValueType>(y) } });
}

// Over a black (grey 0) target a label's pixels are its colour (outline) or
// half of it (fill).
bool
ShowsLabel(const PicturePixel & pixel, size_t k)
{
  // k is the place of the label in the list of label values, counted from 0, and not the value
  // itself. In { 2.5, 5, 7.5, 10 } the label 7.5 has k = 2.
  const PicturePixel colour = grenvo::LabelColour(k);
  bool               outline = true;
  bool               fill = true;
  for (unsigned int c = 0; c < 3; ++c)
  {
    outline = outline && pixel[c] == colour[c];
    // The half is rounded up in integer arithmetic: 255 gives 128, 200 gives 100 and 31 gives 16.
    // A target that is not black at this pixel would add its own grey and the match would fail.
    fill = fill && pixel[c] == (colour[c] + 1) / 2;
  }
  // All three channels must agree with the same reading. A pixel with one channel at full colour
  // and the others at half is not taken for the label.
  return outline || fill;
}

bool
IsWhite(const PicturePixel & pixel)
{
  return pixel[0] == 255 && pixel[1] == 255 && pixel[2] == 255;
}

bool
IsBlack(const PicturePixel & pixel)
{
  return pixel[0] == 0 && pixel[1] == 0 && pixel[2] == 0;
}

// Where label k appears in a panel: its pixel count and mean position, as
// fractions of the panel's size from its centre (left and top negative).
struct Spot
{
  size_t count = 0;
  double x = 0.0;
  double y = 0.0;
};

Spot
FindLabel(const PictureType * picture, const grenvo::PanelPlacement & panel, size_t k)
{
  Spot spot;
  for (size_t y = 0; y < panel.height; ++y)
  {
    for (size_t x = 0; x < panel.width; ++x)
    {
      if (ShowsLabel(Pixel(picture, panel.left + x, panel.top + y), k))
      {
        ++spot.count;
        // The half pixel makes the measure symmetric: in a panel 256 wide the first column counts
        // as -0.498 and the last as +0.498, so a label centred in the panel averages to 0.
        spot.x += (x + 0.5) / panel.width - 0.5;
        spot.y += (y + 0.5) / panel.height - 0.5;
      }
    }
  }
  // With no pixel found the position stays at 0, which is also the panel's centre. Callers must
  // therefore look at the count before they trust x and y.
  if (spot.count > 0)
  {
    spot.x /= spot.count;
    spot.y /= spot.count;
  }
  return spot;
}

// The white pixels of a box, relative to their own top left corner.
std::set<std::pair<long, long>>
WhiteShape(const PictureType * picture, long left, long top, long width, long height)
{
  std::set<std::pair<long, long>> dots;
  // The minima start just beyond the box, so the first white pixel replaces them. They are final
  // only after the whole box has been scanned, which is why the shift to the corner is done in a
  // second pass.
  long                            minX = left + width;
  long                            minY = top + height;
  // A box may begin left of or above the picture, as the strips beside a panel can, so negative
  // coordinates are skipped here. The IsInside test below does the same for the right and lower
  // sides.
  for (long y = std::max(0L, top); y < top + height; ++y)
  {
    for (long x = std::max(0L, left); x < left + width; ++x)
    {
      if (picture->GetBufferedRegion().IsInside(itk::Index<2>{ { x, y } }) &&
          IsWhite(picture->GetPixel(itk::Index<2>{ { x, y } })))
      {
        dots.insert({ x, y });
        minX = std::min(minX, x);
        minY = std::min(minY, y);
      }
    }
  }
  std::set<std::pair<long, long>> shape;
  for (const auto & dot : dots)
  {
    shape.insert({ dot.first - minX, dot.second - minY });
  }
  return shape;
}

// Draws the text alone on a black canvas with the picture's own DrawText at dot size 2, to give
// the shape that WhiteShape should find in a picture. The comparison therefore tests that the
// right text stands in the right place, not how its glyphs look.
std::set<std::pair<long, long>>
ShapeOfText(const std::string & text)
{
  auto                    canvas = PictureType::New();
  PictureType::RegionType region;
  // Five pixels are left free on each side of the text so that nothing is cut off. The offset
  // itself drops out, because WhiteShape measures from the topmost and leftmost white pixels.
  const long              width = static_cast<long>(grenvo::TextWidth(text, 2)) + 10;
  region.SetSize({ { static_cast<itk::SizeValueType>(width), 40 } });
  canvas->SetRegions(region);
  canvas->Allocate();
  canvas->FillBuffer(PicturePixel(static_cast<unsigned char>(0)));
  grenvo::DrawText(canvas, 5, 5, text, 2, PicturePixel(static_cast<unsigned char>(255)));
  return WhiteShape(canvas, 0, 0, width, 40);
}

// The marker scene: a small cube of label 1 at the centre voxel and, 6 mm
// from it towards each anatomical direction, a larger cube of its own label.
// The scene is point-symmetric, so the box of labels is centred on the centre.
struct Marker
{
  const char *          name;
  std::array<double, 3> towards; // physical LPS
  float                 label;
};
// Marker m carries label m + 2. With label 1 in the middle, its place in the ascending list of
// labels is m + 1, which is the colour number the orientation test looks for. The one-letter names
// are searched for in the panels' edge letters.
const Marker                Markers[] = { { "L", { { 1, 0, 0 } }, 2.0f }, { "R", { { -1, 0, 0 } }, 3.0f },
                                          { "P", { { 0, 1, 0 } }, 4.0f }, { "A", { { 0, -1, 0 } }, 5.0f },
                                          { "S", { { 0, 0, 1 } }, 6.0f }, { "I", { { 0, 0, -1 } }, 7.0f } };
// The three sizes differ, so that axes taken in the wrong order show, and they are odd, so that
// there is one middle voxel: (25 - 1) / 2 = 12, 11 and 10.
const std::array<size_t, 3> SceneSize = { { 25, 23, 21 } };

ImageType<3>::Pointer
MakeMarkerLabels(const std::array<double, 3> & spacing, const Matrix3 & direction)
{
  // Must stay the middle voxel of SceneSize. Otherwise the scene is no longer symmetric about the
  // image centre and the markers' expected positions in the panels shift.
  const itk::Index<3>              centre = { { 12, 11, 10 } };
  std::vector<std::array<long, 3>> offsets; // index offset of each marker
  for (const Marker & marker : Markers)
  {
    std::array<long, 3> offset{};
    for (unsigned int axis = 0; axis < 3; ++axis)
    {
      double along = 0.0; // the direction matrix is orthonormal: its inverse is its transpose
      for (unsigned int physical = 0; physical < 3; ++physical)
      {
        // Projects the marker's 6 mm step onto this index axis. With sagittal slices, column 2 of
        // the direction is (1, 0, 0), so the marker to the left gets 6 mm along axis 2, which is 6
        // / 1.5 = 4 voxels. The marker to superior gets -6 mm along axis 1, which is -6 / 1.2 = -5
        // voxels.
        along += direction[physical][axis] * 6.0 * marker.towards[physical];
      }
      offset[axis] = std::lround(along / spacing[axis]);
    }
    offsets.push_back(offset);
  }
  return MakeImage<3>(SceneSize,
                      spacing,
                      direction,
                      [&](const itk::Index<3> & index)
                      {
                        for (size_t m = 0; m < offsets.size(); ++m)
                        {
                          bool inside = true;
                          for (unsigned int axis = 0; axis < 3; ++axis)
                          {
                            // The cube is five voxels wide so that it still meets the centre slice
                            // when the image is tilted. At 20 degrees the marker to posterior is
                            // shifted by -6 * sin(20) = -2.05, rounded to -2 slices, so it covers
                            // slices -4 to 0 from the centre and just reaches it.
                            inside = inside && std::abs(index[axis] - centre[axis] - offsets[m][axis]) <= 2;
                          }
                          if (inside)
                          {
                            return Markers[m].label;
                          }
                        }
                        // The middle cube is three voxels wide. The nearest marker lies 4 voxels
                        // away and covers offsets 2 to 6, so it leaves offsets -1 to 1 to the
                        // middle.
                        bool middle = true;
                        for (unsigned int axis = 0; axis < 3; ++axis)
                        {
                          middle = middle && std::abs(index[axis] - centre[axis]) <= 1;
                        }
                        return middle ? 1.0f : 0.0f;
                      });
}

// The columns show the turn: axis 0 stays on the left, axis 1 leans from posterior towards
// superior and axis 2 from superior towards anterior. At 20 degrees the cosine is 0.94 and the
// sine 0.34, so each axis is still closest to the anatomical direction it has without the turn.
Matrix3
RotationAboutLeftRight(double degrees)
{
  const double a = degrees * std::acos(-1.0) / 180.0;
  return { { { { 1, 0, 0 } }, { { 0, std::cos(a), -std::sin(a) } }, { { 0, std::sin(a), std::cos(a) } } } };
}

struct OrientationCase
{
  const char *          name;
  Matrix3               direction;
  std::array<double, 3> spacing;
};

// The edge letter test takes the sagittal entry by its index, 2, so new cases should go after it.
const OrientationCase OrientationCases[] = {
  { "identity", Identity, { { 1.0, 1.0, 1.0 } } },
  // A NIfTI file with an identity RAS affine.
  { "flipped in-plane", { { { { -1, 0, 0 } }, { { 0, -1, 0 } }, { { 0, 0, 1 } } } }, { { 1.0, 1.0, 1.5 } } },
  // Sagittal acquisition: axis 0 runs to anterior, axis 1 to inferior, axis 2 to the left.
  { "sagittal slices", { { { { 0, 0, 1 } }, { { -1, 0, 0 } }, { { 0, -1, 0 } } } }, { { 1.0, 1.2, 1.5 } } },
  // Coronal acquisition: axis 0 to the right, axis 1 to inferior, axis 2 to posterior.
  { "coronal slices", { { { { -1, 0, 0 } }, { { 0, 0, 1 } }, { { 0, -1, 0 } } } }, { { 1.0, 1.0, 1.0 } } },
  { "tilted 20 degrees", RotationAboutLeftRight(20.0), { { 1.0, 1.0, 1.0 } } },
};

// The letters of a panel stand for its left, right, top and bottom edge, in this order. They are
// the same for each orientation case, since panels are turned to the anatomy and not to the
// storage order. The pair missing from a panel is the direction it is viewed along.
const char * const ExpectedLetters[] = { "RLAP", "RLSI", "APSI" };

} // namespace

// Only the layout is planned here, from bare geometries and without an image, so large sizes cost
// nothing. For each case the panels' sizes, common scale, spacing and limits are compared with the
// physical extents.
TEST(QualityPicture, PanelsAreLargeAndKeepThePhysicalAspectRatio)
{
  struct Case
  {
    unsigned int          dimension;
    std::array<size_t, 3> size;
    std::array<double, 3> spacing;
  };
  // The fifth case is the one whose long side is capped: its extents are 256, 256 and 30 mm, a
  // ratio of 8.5. The limit of 8 is the longest allowed side over the shortest wanted side, 2048 /
  // 256. The third case is 256 by 256 by 108 mm, a ratio of only 2.4.
  const Case cases[] = {
    { 3, { { 55, 57, 58 } }, { { 1.0, 1.0, 1.0 } } },   { 3, { { 40, 40, 20 } }, { { 1.0, 1.0, 3.0 } } },
    { 3, { { 512, 512, 90 } }, { { 0.5, 0.5, 1.2 } } }, { 3, { { 20, 30, 10 } }, { { 0.8, 0.9, 2.5 } } },
    { 3, { { 256, 256, 10 } }, { { 1.0, 1.0, 3.0 } } }, { 2, { { 48, 48, 1 } }, { { 1.0, 1.0, 1.0 } } },
    { 2, { { 100, 40, 1 } }, { { 0.5, 2.0, 1.0 } } },   { 2, { { 600, 400, 1 } }, { { 1.0, 1.0, 1.0 } } },
  };
  for (const Case & c : cases)
  {
    grenvo::PictureGeometry geometry;
    geometry.dimension = c.dimension;
    geometry.size = c.size;
    geometry.spacing = c.spacing;
    const grenvo::PictureLayout layout = grenvo::PlanQualityPicture(geometry, { 1.0f, 2.0f });
    ASSERT_EQ(layout.panels.size(), c.dimension == 3 ? 3u : 1u);
    double shortest = 1e9;
    double longest = 0.0;
    // Only the axes in use count. The unused third size of a 2-D geometry is 1 and would otherwise
    // pass for the shortest extent.
    for (unsigned int d = 0; d < c.dimension; ++d)
    {
      shortest = std::min(shortest, c.size[d] * c.spacing[d]);
      longest = std::max(longest, c.size[d] * c.spacing[d]);
    }
    // Very thin slabs would make panels too long; the long side is capped.
    const bool capped = longest / shortest > 8.0;
    size_t     longestSide = 0;
    double     scale = 0.0;
    double     firstAcross = 0.0;
    size_t     right = 0;
    for (const grenvo::PanelPlacement & panel : layout.panels)
    {
      SCOPED_TRACE(std::to_string(c.size[0]) + "x" + std::to_string(c.size[1]) + " letters " + panel.view.letters);
      const double across = c.size[panel.view.across] * c.spacing[panel.view.across];
      const double down = c.size[panel.view.down] * c.spacing[panel.view.down];
      EXPECT_EQ(panel.sliceWidth, c.size[panel.view.across]);
      EXPECT_EQ(panel.sliceHeight, c.size[panel.view.down]);
      // Each side is rounded to whole pixels.
      EXPECT_NEAR(panel.width / across, panel.height / down, 0.5 / across + 0.5 / down);
      // The first panel sets the scale for the others. The tolerance below adds the rounding of
      // both panels, half a pixel each over its own extent, because the reference was itself
      // rounded.
      if (scale == 0.0)
      {
        scale = panel.width / across;
        firstAcross = across;
      }
      EXPECT_NEAR(panel.width / across, scale, 0.5 / across + 0.5 / firstAcross) << "one scale for every panel";
      // In the capped case the 30 mm side gets only about 30 * 2048 / 256 = 240 pixels, so the
      // minimum of 256 cannot be asked of it.
      if (!capped)
      {
        EXPECT_GE(std::min(panel.width, panel.height), 256u);
        EXPECT_GE(panel.width, panel.sliceWidth) << "no voxel is skipped";
        EXPECT_GE(panel.height, panel.sliceHeight) << "no voxel is skipped";
      }
      longestSide = std::max({ longestSide, panel.width, panel.height });
      // The right edge starts at 0 and then follows the panel before, so this also asks for at
      // least one free pixel left of the first panel. Panels have to come in order from left to
      // right.
      EXPECT_GT(panel.left, right) << "panels side by side, apart";
      right = panel.left + panel.width;
      EXPECT_LE(panel.top + panel.height, layout.legend.front().top);
    }
    EXPECT_LE(right, layout.width);
    EXPECT_LE(longestSide, 2048u);
    if (capped)
    {
      EXPECT_EQ(longestSide, 2048u);
    }
  }
}

// One label fills the image, so a panel must show its colour at each pixel and the pixel next to
// it must be black. Together these pin the painted area to the planned rectangle, and a shift or a
// size wrong by one pixel fails.
TEST(QualityPicture, PanelsArePaintedExactlyWhereTheLayoutPutsThem)
{
  const auto labels =
    MakeImage<3>({ { 20, 26, 12 } }, { { 1.0, 0.8, 2.0 } }, Identity, [](const itk::Index<3> &) { return 4.0f; });
  // The constant target has to come out black although its value is 10, because ShowsLabel knows
  // the label's fill only over grey 0.
  const auto                  target = Constant<3>(labels, 10.0f);
  const auto                  picture = grenvo::MakeQualityPicture<ImageType<3>>(target, labels);
  const grenvo::PictureLayout layout = grenvo::PlanQualityPicture(grenvo::GeometryOf<ImageType<3>>(target), { 4.0f });
  ASSERT_EQ(picture->GetBufferedRegion().GetSize(0), layout.width);
  ASSERT_EQ(picture->GetBufferedRegion().GetSize(1), layout.height);
  const double extents[] = { 20.0, 26 * 0.8, 24.0 }; // millimetres
  for (const grenvo::PanelPlacement & panel : layout.panels)
  {
    EXPECT_NEAR(
      static_cast<double>(panel.width) / panel.height, extents[panel.view.across] / extents[panel.view.down], 0.01);
    for (size_t y = 0; y < panel.height; ++y)
    {
      for (size_t x = 0; x < panel.width; ++x)
      {
        ASSERT_TRUE(ShowsLabel(Pixel(picture, panel.left + x, panel.top + y), 0)) << x << "," << y;
      }
      // Subtracting 1 from these unsigned positions needs a margin of at least one pixel. Without
      // it the value would wrap round to a huge index.
      EXPECT_TRUE(IsBlack(Pixel(picture, panel.left - 1, panel.top + y)));
      EXPECT_TRUE(IsBlack(Pixel(picture, panel.left + panel.width, panel.top + y)));
    }
    for (size_t x = 0; x < panel.width; ++x)
    {
      EXPECT_TRUE(IsBlack(Pixel(picture, panel.left + x, panel.top - 1)));
      EXPECT_TRUE(IsBlack(Pixel(picture, panel.left + x, panel.top + panel.height)));
    }
  }
}

// The same anatomical scene is stored in different axis orders, flips and a tilt, and must look
// the same each time: every marker near the edge that bears its letter, or absent from the panel
// when it lies along the viewing direction.
TEST(QualityPicture, PanelsShowAnatomicalDirectionsFromTheDirectionCosines)
{
  for (const OrientationCase & c : OrientationCases)
  {
    SCOPED_TRACE(c.name);
    const auto                  labels = MakeMarkerLabels(c.spacing, c.direction);
    const auto                  target = Constant<3>(labels, 0.0f);
    const auto                  picture = grenvo::MakeQualityPicture<ImageType<3>>(target, labels);
    const grenvo::PictureLayout layout =
      grenvo::PlanQualityPicture(grenvo::GeometryOf<ImageType<3>>(target), { 1, 2, 3, 4, 5, 6, 7 });
    ASSERT_EQ(layout.panels.size(), 3u);
    for (unsigned int p = 0; p < 3; ++p)
    {
      const grenvo::PanelPlacement & panel = layout.panels[p];
      ASSERT_EQ(panel.view.letters, ExpectedLetters[p]);
      const Spot centre = FindLabel(picture, panel, 0);
      EXPECT_GT(centre.count, 0u) << "panel " << p;
      EXPECT_LT(std::hypot(centre.x, centre.y), 0.05) << "panel " << p;
      for (size_t m = 0; m < 6; ++m)
      {
        const Spot        spot = FindLabel(picture, panel, m + 1);
        const std::string letters = ExpectedLetters[p];
        // The place of the letter gives the edge: 0 left, 1 right, 2 top, 3 bottom. In "RLSI" the
        // marker S is found at 2, so it must lie near the top.
        const size_t      edge = letters.find(Markers[m].name);
        SCOPED_TRACE("panel " + letters + ", marker " + Markers[m].name);
        // The panel is viewed along this marker's direction, as "RLSI" is for A and P. The
        // marker's cube then lies in front of or behind the slice and none of it may show.
        if (edge == std::string::npos)
        {
          EXPECT_EQ(spot.count, 0u) << "off the slice";
          continue;
        }
        ASSERT_GT(spot.count, 0u);
        const double along = edge < 2 ? spot.x : spot.y;
        const double across = edge < 2 ? spot.y : spot.x;
        // Left and top are even and lie on the negative side, so their sign is turned. The
        // smallest expected distance is 4 voxels of 21, or 0.19, for a spacing of 1.5 mm, which
        // leaves some room above 0.15.
        EXPECT_GT(edge % 2 == 0 ? -along : along, 0.15) << "towards its edge";
        // The tilt moves a marker sideways by 2 voxels, at most 2 / 21 = 0.095 of the panel, so
        // the bound cannot be much tighter than this.
        EXPECT_LT(std::fabs(across), 0.12);
      }
    }
  }
}

// The sagittal directions are used so that the letters cannot be right by following the index
// axes. The black target keeps white out of the panels, and each strip must hold exactly one
// letter and no other white pixel.
TEST(QualityPicture, EdgeLettersStandBesideEachPanel)
{
  const auto                  labels = MakeMarkerLabels({ { 1.0, 1.0, 1.0 } }, OrientationCases[2].direction);
  const auto                  picture = grenvo::MakeQualityPicture<ImageType<3>>(Constant<3>(labels, 0.0f), labels);
  const grenvo::PictureLayout layout =
    grenvo::PlanQualityPicture(grenvo::GeometryOf<ImageType<3>>(labels.GetPointer()), { 1, 2, 3, 4, 5, 6, 7 });
  for (const grenvo::PanelPlacement & panel : layout.panels)
  {
    const long                               left = static_cast<long>(panel.left);
    const long                               top = static_cast<long>(panel.top);
    const long                               width = static_cast<long>(panel.width);
    const long                               height = static_cast<long>(panel.height);
    const long                               margin = 24;
    // The boxes must keep the order left, right, top, bottom, because box number `edge` is
    // compared with letter number `edge`.
    const std::array<std::array<long, 4>, 4> boxes = { { { { left - margin, top, margin, height } },
                                                         { { left + width, top, margin, height } },
                                                         { { left, top - margin, width, margin } },
                                                         { { left, top + height, width, margin } } } };
    for (unsigned int edge = 0; edge < 4; ++edge)
    {
      const auto & box = boxes[edge];
      EXPECT_EQ(WhiteShape(picture, box[0], box[1], box[2], box[3]), ShapeOfText(panel.view.letters.substr(edge, 1)))
        << panel.view.letters << " edge " << edge;
    }
  }
}

TEST(QualityPicture, AReorientedCopyOfAnImageGivesTheSamePicture)
{
  const std::array<double, 3> spacing = { { 1.0, 1.2, 0.9 } };
  const auto                  labels = MakeMarkerLabels(spacing, Identity);
  // The three axes have different weights and one is squared, so a swapped or reversed axis
  // changes the grey values and cannot go unnoticed.
  const auto ramp = [](const itk::Index<3> & i) { return static_cast<float>(3 * i[0] + 5 * i[1] * i[1] + 7 * i[2]); };
  const auto target = MakeImage<3>(SceneSize, spacing, Identity, ramp);
  const auto expected = grenvo::MakeQualityPicture<ImageType<3>>(target, labels);

  // Index axis j of the copy is axis `from[j]` of the original, maybe reversed;
  // its direction says so, so the anatomy stays where it was.
  struct Reorientation
  {
    std::array<unsigned int, 3> from;
    std::array<bool, 3>         reversed;
  };
  const Reorientation reorientations[] = {
    { { { 0, 1, 2 } }, { { true, true, false } } },
    { { { 2, 0, 1 } }, { { true, false, true } } },
    { { { 1, 2, 0 } }, { { false, true, false } } },
  };
  for (const Reorientation & r : reorientations)
  {
    std::array<size_t, 3> size{};
    std::array<double, 3> copySpacing{};
    Matrix3               direction{};
    for (unsigned int j = 0; j < 3; ++j)
    {
      size[j] = SceneSize[r.from[j]];
      copySpacing[j] = spacing[r.from[j]];
      // The original has the identity direction, so column j has its single entry in row from[j].
      // For { 2, 0, 1 } with the first and last axis reversed, the copy is 21 by 25 by 23 voxels,
      // axis 0 runs to inferior, axis 1 to the left and axis 2 to anterior.
      direction[r.from[j]][j] = r.reversed[j] ? -1.0 : 1.0;
    }
    const auto original = [&](const ImageType<3>::Pointer & image)
    {
      // The image is captured by value, so the returned function holds its own reference to it.
      // `r` and `size` are captured by reference and have to outlive the function, which they do
      // within one pass of the loop.
      return [&, image](const itk::Index<3> & index)
      {
        itk::Index<3> at;
        for (unsigned int j = 0; j < 3; ++j)
        {
          // Finds the original voxel for a voxel of the copy. If axis 0 of the copy is axis 2
          // reversed, with 21 voxels, then copy index 0 reads original index 21 - 1 - 0 = 20.
          at[r.from[j]] = r.reversed[j] ? static_cast<long>(size[j]) - 1 - index[j] : index[j];
        }
        return image->GetPixel(at);
      };
    };
    const auto copyLabels = MakeImage<3>(size, copySpacing, direction, original(labels));
    const auto copyTarget = MakeImage<3>(size, copySpacing, direction, original(target));
    const auto picture = grenvo::MakeQualityPicture<ImageType<3>>(copyTarget, copyLabels);
    SCOPED_TRACE(std::to_string(r.from[0]) + std::to_string(r.from[1]) + std::to_string(r.from[2]));
    // The regions must agree before the pixels are compared, because the loop below reads the
    // expected picture at the indices of this one. Differences are counted so that a mismatch
    // gives one message and not thousands.
    ASSERT_EQ(picture->GetBufferedRegion(), expected->GetBufferedRegion());
    size_t differing = 0;
    for (itk::ImageRegionIteratorWithIndex<PictureType> it(picture, picture->GetBufferedRegion()); !it.IsAtEnd(); ++it)
    {
      differing += it.Get() == expected->GetPixel(it.GetIndex()) ? 0 : 1;
    }
    EXPECT_EQ(differing, 0u);
  }
}

// Tests VoxelAt alone on a panel one pixel high, with more pixels than voxels, as many, and fewer.
// The centre of a pixel, measured in voxels, must lie in the half-open interval from the voxel's
// start to its end.
TEST(QualityPicture, PanelPixelsShowTheVoxelUnderTheirCentre)
{
  const std::array<size_t, 2> cases[] = {
    { { 256, 55 } }, { { 7, 2 } }, { { 300, 300 } }, { { 410, 40 } }, { { 3, 9 } }
  };
  for (const auto & c : cases)
  {
    for (const bool reversed : { false, true })
    {
      grenvo::PanelPlacement panel;
      panel.width = c[0];
      panel.height = 1;
      panel.sliceWidth = c[1];
      panel.sliceHeight = 1;
      panel.view.acrossReversed = reversed;
      for (size_t x = 0; x < panel.width; ++x)
      {
        // In the case of 7 pixels over 2 voxels, pixel 3 has its centre at 3.5 / 7 * 2 = 1.0,
        // exactly on the border. The two bounds below then accept only voxel 1, so a border
        // belongs to the voxel that starts there.
        const double centre = (x + 0.5) / panel.width * panel.sliceWidth;
        const size_t voxel = panel.VoxelAt(x, 0)[0];
        // Undoes the reversal, so that one pair of bounds serves both directions. In the same
        // example a reversed panel must give voxel 0, which counts as 1 from the start.
        const size_t fromStart = reversed ? panel.sliceWidth - 1 - voxel : voxel;
        EXPECT_LE(static_cast<double>(fromStart), centre) << c[0] << " pixels, " << c[1] << " voxels, x " << x;
        EXPECT_GT(fromStart + 1.0, centre) << c[0] << " pixels, " << c[1] << " voxels, x " << x;
        EXPECT_EQ(panel.VoxelAt(x, 0)[1], 0u);
      }
    }
  }
}

// Works out the label under each pixel and its four neighbours from VoxelAt and the stripe
// formula, and from that the exact colour the pixel must have. It relies on VoxelAt being right,
// which has its own test.
TEST(QualityPicture, LabelsKeepTheirExactColoursWithAOnePixelOutline)
{
  // Stripes of four labels and background across every axis.
  const itk::Index<3> centre = { { 8, 6, 5 } };
  const auto          labelAt = [](const itk::Index<3> & i)
  { return static_cast<float>((i[0] / 3 + i[1] / 2 + i[2]) % 5) * 2.5f; };
  const auto                  labels = MakeImage<3>({ { 17, 13, 11 } }, { { 1.0, 1.5, 2.0 } }, Identity, labelAt);
  const auto                  picture = grenvo::MakeQualityPicture<ImageType<3>>(Constant<3>(labels, 50.0f), labels);
  const std::vector<float>    values = { 2.5f, 5.0f, 7.5f, 10.0f };
  const grenvo::PictureLayout layout =
    grenvo::PlanQualityPicture(grenvo::GeometryOf<ImageType<3>>(labels.GetPointer()), values);
  for (const grenvo::PanelPlacement & panel : layout.panels)
  {
    const auto label = [&](long x, long y)
    {
      if (x < 0 || y < 0 || x >= static_cast<long>(panel.width) || y >= static_cast<long>(panel.height))
      {
        // No label has the value -1, so a pixel at the rim of the panel differs from its outer
        // neighbour and is expected to be part of an outline.
        return -1.0f;
      }
      const auto    voxel = panel.VoxelAt(static_cast<size_t>(x), static_cast<size_t>(y));
      // Panels cut through the middle of the labelled box. The stripes reach all faces of the
      // image, so that is the middle voxel of 17, 13 and 11, and the axis the panel does not show
      // keeps this index.
      itk::Index<3> index = centre;
      index[panel.view.across] = static_cast<long>(voxel[0]);
      index[panel.view.down] = static_cast<long>(voxel[1]);
      return labelAt(index);
    };
    size_t outlines = 0;
    size_t fills = 0;
    for (long y = 0; y < static_cast<long>(panel.height); ++y)
    {
      for (long x = 0; x < static_cast<long>(panel.width); ++x)
      {
        const PicturePixel pixel = Pixel(picture, panel.left + x, panel.top + y);
        const float        value = label(x, y);
        if (value == 0.0f)
        {
          ASSERT_TRUE(IsBlack(pixel)) << x << "," << y;
          continue;
        }
        // Turns the value back into its place in the list: 7.5 / 2.5 - 1 = 2.
        const PicturePixel colour = grenvo::LabelColour(static_cast<size_t>(value / 2.5f) - 1);
        // A change towards any of the four direct neighbours, be it another label, background or
        // the rim, makes an outline. Diagonal neighbours do not count.
        const bool         outline =
          label(x - 1, y) != value || label(x + 1, y) != value || label(x, y - 1) != value || label(x, y + 1) != value;
        for (unsigned int c = 0; c < 3; ++c)
        {
          ASSERT_EQ(pixel[c], outline ? colour[c] : (colour[c] + 1) / 2) << x << "," << y << " channel " << c;
        }
        outlines += outline ? 1 : 0;
        fills += outline ? 0 : 1;
      }
    }
    EXPECT_GT(fills, 3 * outlines) << "outlines one pixel wide in panel " << panel.view.letters;
  }
}

// Five labels lie in bands of five columns, with the last five columns left as background. The
// values cover a negative, a fraction and a very large number, so that the legend's text, swatches
// and order are tested together.
TEST(QualityPicture, LegendShowsEachLabelsColourBesideItsValue)
{
  const std::vector<float>    values = { -3.0f, 1.0f, 2.5f, 1000.0f, 1e10f };
  const auto                  labels = MakeImage<3>({ { 30, 20, 10 } },
                                   { { 1.0, 1.0, 1.0 } },
                                   Identity,
                                   [&](auto & i) { return i[0] < 25 ? values[static_cast<size_t>(i[0]) / 5] : 0.0f; });
  const auto                  picture = grenvo::MakeQualityPicture<ImageType<3>>(Constant<3>(labels, 1.0f), labels);
  const grenvo::PictureLayout layout =
    grenvo::PlanQualityPicture(grenvo::GeometryOf<ImageType<3>>(labels.GetPointer()), values);
  ASSERT_EQ(layout.legend.size(), values.size());
  const char * const texts[] = { "-3", "1", "2.5", "1000", "1e+10" };
  for (size_t k = 0; k < values.size(); ++k)
  {
    const grenvo::LegendEntry & entry = layout.legend[k];
    EXPECT_EQ(entry.value, values[k]);
    EXPECT_EQ(entry.text, texts[k]);
    // A swatch of size 0 would let the loops below pass without looking at a pixel.
    ASSERT_GT(entry.swatchSize, 0u);
    for (size_t y = 0; y < entry.swatchSize; ++y)
    {
      for (size_t x = 0; x < entry.swatchSize; ++x)
      {
        // The swatch has the full colour, unlike the inside of a label in a panel, which is half
        // of it over black.
        ASSERT_EQ(Pixel(picture, entry.left + x, entry.top + y), grenvo::LabelColour(k)) << texts[k];
      }
    }
    EXPECT_GT(entry.textLeft, entry.left + entry.swatchSize);
    const long width = static_cast<long>(grenvo::TextWidth(entry.text, 2));
    // The box begins at the text's planned place and ends one pixel past its width, so the
    // neighbouring entry stays out and a text cut short or moved out of the box gives another
    // shape.
    EXPECT_EQ(WhiteShape(picture, static_cast<long>(entry.textLeft), static_cast<long>(entry.top), width + 1, 15),
              ShapeOfText(entry.text))
      << texts[k];
    EXPECT_LE(entry.textLeft + width, layout.width);
    // The same colour marks the label in the panels.
    EXPECT_GT(FindLabel(picture, layout.panels[0], k).count, 0u) << texts[k];
  }
}

// Sixty labels over a small 2-D geometry do not fit in one row. The entries must stay inside the
// picture and must not run into each other.
TEST(QualityPicture, LegendWrapsIntoRowsWithinThePicture)
{
  std::vector<float> values;
  for (int k = 1; k <= 60; ++k)
  {
    values.push_back(static_cast<float>(k * 11));
  }
  grenvo::PictureGeometry geometry;
  geometry.dimension = 2;
  geometry.size = { { 64, 64, 1 } };
  const grenvo::PictureLayout layout = grenvo::PlanQualityPicture(geometry, values);
  ASSERT_EQ(layout.legend.size(), values.size());
  std::set<size_t> rows;
  for (size_t k = 0; k < values.size(); ++k)
  {
    const grenvo::LegendEntry & entry = layout.legend[k];
    rows.insert(entry.top);
    EXPECT_LE(entry.textLeft + grenvo::TextWidth(entry.text, 2), layout.width);
    EXPECT_LE(entry.top + entry.swatchSize, layout.height);
    // Equal tops mean that both entries share a row. Only then does the left edge have to lie
    // beyond the previous text, since the first entry of a new row starts again from the left.
    if (k > 0 && entry.top == layout.legend[k - 1].top)
    {
      EXPECT_GT(entry.left, layout.legend[k - 1].textLeft + grenvo::TextWidth(layout.legend[k - 1].text, 2));
    }
  }
  EXPECT_GT(rows.size(), 3u);
}

// The same stored pixels are drawn with two directions and must give the same view, because a 2-D
// picture ignores the direction cosines and has no edge letters.
TEST(QualityPicture, TwoDimensionalPictureShowsTheImageAsStoredWithoutLetters)
{
  const Matrix3 flipped = { { { { -1, 0, 0 } }, { { 0, -1, 0 } }, { { 0, 0, 1 } } } };
  for (const Matrix3 & direction : { Identity, flipped })
  {
    // A marker near the last column and the first row, a disc in the middle.
    const auto labels =
      MakeImage<2>({ { 40, 30 } },
                   { { 0.9, 1.8 } },
                   direction,
                   [](const itk::Index<2> & i) {
                     return i[0] >= 34 && i[1] <= 4 ? 2.0f : (std::hypot(i[0] - 20.0, i[1] - 15.0) < 5 ? 1.0f : 0.0f);
                   });
    const auto picture = grenvo::MakeQualityPicture<ImageType<2>>(Constant<2>(labels, 0.0f), labels);
    // The labels span columns 16 to 39 and rows 0 to 19; 8 more on each side, within the image.
    grenvo::PictureGeometry geometry = grenvo::GeometryOf<ImageType<2>>(labels.GetPointer());
    // The layout is planned for the part that is shown, not for the whole 40 by 30 image. Columns
    // 16 - 8 = 8 to 39 are 32, cut off by the right edge, and rows 0 to 19 + 8 = 27 are 28, cut
    // off by the top. The spacing from GeometryOf is kept.
    geometry.size = { { 32, 28, 1 } };
    const grenvo::PictureLayout layout = grenvo::PlanQualityPicture(geometry, { 1.0f, 2.0f });
    ASSERT_EQ(picture->GetBufferedRegion().GetSize(0), layout.width);
    ASSERT_EQ(picture->GetBufferedRegion().GetSize(1), layout.height);
    ASSERT_EQ(layout.panels.size(), 1u);
    const grenvo::PanelPlacement & panel = layout.panels[0];
    EXPECT_TRUE(panel.view.letters.empty());
    EXPECT_GE(std::min(panel.width, panel.height), 256u);
    EXPECT_NEAR(static_cast<double>(panel.width) / panel.height, (32 * 0.9) / (28 * 1.8), 0.01);
    // This is label 2, at columns 34 to 39 of the image, or 26 to 31 of the part shown. Its middle
    // is at 29 / 32 - 0.5 = 0.41 to the right, and 2.5 / 28 - 0.5 = -0.41 towards the top.
    const Spot marker = FindLabel(picture, panel, 1);
    EXPECT_GT(marker.x, 0.3);
    EXPECT_LT(marker.y, -0.3);
    // White appears only in the legend's text.
    size_t white = 0;
    for (size_t y = 0; y < layout.legend.front().top; ++y)
    {
      for (size_t x = 0; x < layout.width; ++x)
      {
        white += IsWhite(Pixel(picture, x, y)) ? 1 : 0;
      }
    }
    EXPECT_EQ(white, 0u);
  }
}

// First the choice of the shown region is checked by numbers alone, then a whole picture is made
// to see that the same region is what gets drawn and enlarged.
TEST(QualityPicture, TwoDimensionalPictureShowsTheLabelledBoxWithAMargin)
{
  struct Case
  {
    const char *        name;
    itk::ImageRegion<2> box;
    itk::ImageRegion<2> shown;
  };
  const itk::ImageRegion<2> image({ { 0, 0 } }, { { 256, 200 } });
  // The margin is the larger of 8 pixels and a quarter of the box, taken for each axis. For 100 by
  // 40 it is 25 and 10, so the region starts at 60 - 25 = 35 and 50 - 10 = 40. At the edge, rows
  // 182 to 207 would be wanted but the image ends at 199, which leaves 18.
  const Case                cases[] = {
                   { "small: 8 pixels each side", { { { 100, 90 } }, { { 10, 20 } } }, { { { 92, 82 } }, { { 26, 36 } } } },
                   { "large: a quarter of its size", { { { 60, 50 } }, { { 100, 40 } } }, { { { 35, 40 } }, { { 150, 60 } } } },
                   { "at the edge: within the image", { { { 0, 190 } }, { { 40, 10 } } }, { { { 0, 182 } }, { { 50, 18 } } } },
                   { "no labels: the whole image", image, image },
  };
  for (const Case & c : cases)
  {
    EXPECT_EQ(grenvo::PictureRegion2D(image, c.box), c.shown) << c.name;
  }

  // A small square of label 1 in a large image fills the middle of a panel of the usual size.
  const auto              labels = MakeImage<2>({ { 256, 200 } },
                                   { { 1.0, 1.0 } },
                                   Identity,
                                   [](const itk::Index<2> & i)
                                   { return i[0] >= 100 && i[0] < 110 && i[1] >= 90 && i[1] < 110 ? 1.0f : 0.0f; });
  const auto              picture = grenvo::MakeQualityPicture<ImageType<2>>(Constant<2>(labels, 0.0f), labels);
  grenvo::PictureGeometry geometry = grenvo::GeometryOf<ImageType<2>>(labels.GetPointer());
  // The 10 by 20 box with 8 pixels on each side. With the full 256 by 200 size the planned panel
  // would not match the picture.
  geometry.size = { { 26, 36, 1 } };
  const grenvo::PictureLayout layout = grenvo::PlanQualityPicture(geometry, { 1.0f });
  ASSERT_EQ(picture->GetBufferedRegion().GetSize(0), layout.width);
  ASSERT_EQ(picture->GetBufferedRegion().GetSize(1), layout.height);
  const grenvo::PanelPlacement & panel = layout.panels[0];
  EXPECT_EQ(std::min(panel.width, panel.height), 256u);
  const Spot square = FindLabel(picture, panel, 0);
  // The 26 columns fill the shorter side of 256 pixels, so a voxel is about 9.85 pixels wide and
  // the 200 voxels cover about 19,390 pixels. FindLabel counts outline and fill together.
  EXPECT_NEAR(static_cast<double>(square.count), 10.0 * 20.0 * (256.0 / 26) * (256.0 / 26), 0.05 * square.count);
  EXPECT_LT(std::hypot(square.x, square.y), 0.02);
}

grenvo::LabelTable
TableOf(const std::string & text)
{
  std::istringstream in(text);
  grenvo::LabelTable table;
  // An empty message stands for success. EXPECT is used because the ASSERT macros of GoogleTest
  // can only stand in functions that return void.
  EXPECT_EQ(grenvo::ParseLabelTable(in, "test.txt", table), "");
  return table;
}

// The image has a label, 2, that the table does not list, so named and unnamed labels are tested
// side by side, in the legend and in the panels.
TEST(QualityPicture, LegendShowsTheTablesNamesInItsColours)
{
  const grenvo::LabelTable table = TableOf("0 Unknown 0 0 0 0\n"
                                           "1 Left-Hippocampus 10 200 30 0\n"
                                           "3 Right-Hippocampus 200 20 240 0\n");
  const std::vector<float> values = { 1.0f, 2.0f, 3.0f };
  const auto               labels = MakeImage<3>({ { 30, 20, 10 } },
                                   { { 1.0, 1.0, 1.0 } },
                                   Identity,
                                   [&](auto & i) { return i[0] < 24 ? values[static_cast<size_t>(i[0]) / 8] : 0.0f; });
  grenvo::PictureOptions   options;
  // The options hold only a pointer, so the table must live until both the picture and the layout
  // have been made.
  options.labelTable = &table;
  const auto picture = grenvo::MakeQualityPicture<ImageType<3>>(Constant<3>(labels, 1.0f), labels, nullptr, options);
  // The layout needs the same options as the picture. Names make the legend's texts longer, so
  // without the table the planned positions would be different ones.
  const grenvo::PictureLayout layout =
    grenvo::PlanQualityPicture(grenvo::GeometryOf<ImageType<3>>(labels.GetPointer()), values, options);
  ASSERT_EQ(picture->GetBufferedRegion().GetSize(0), layout.width);
  ASSERT_EQ(layout.legend.size(), 3u);
  struct Expected
  {
    const char * text;
    PicturePixel colour;
  };
  const unsigned char green[3] = { 10, 200, 30 };
  const unsigned char purple[3] = { 200, 20, 240 };
  // Label 2, which the table lacks, keeps its number and the colour of its place.
  const Expected expected[] = { { "1 Left-Hippocampus", PicturePixel(green) },
                                { "2", grenvo::LabelColour(1) },
                                { "3 Right-Hippocampus", PicturePixel(purple) } };
  for (size_t k = 0; k < 3; ++k)
  {
    const grenvo::LegendEntry & entry = layout.legend[k];
    EXPECT_EQ(entry.text, expected[k].text);
    EXPECT_EQ(entry.colour, expected[k].colour) << entry.text;
    EXPECT_EQ(Pixel(picture, entry.left + 1, entry.top + 1), expected[k].colour) << entry.text;
    const long width = static_cast<long>(grenvo::TextWidth(entry.text, 2));
    EXPECT_EQ(WhiteShape(picture, static_cast<long>(entry.textLeft), static_cast<long>(entry.top), width + 1, 15),
              ShapeOfText(entry.text))
      << entry.text;
    // The panels fill the label with the same colour: half of it over the black target.
    size_t filled = 0;
    for (size_t y = 0; y < layout.panels[0].height; ++y)
    {
      for (size_t x = 0; x < layout.panels[0].width; ++x)
      {
        const PicturePixel pixel = Pixel(picture, layout.panels[0].left + x, layout.panels[0].top + y);
        bool               fill = true;
        for (unsigned int c = 0; c < 3; ++c)
        {
          // The table's colour is halved like any other: 10, 200, 30 becomes 5, 100, 15.
          fill = fill && pixel[c] == (expected[k].colour[c] + 1) / 2;
        }
        filled += fill ? 1 : 0;
      }
    }
    // The shortest extent, 10 mm, gets at least 256 pixels, so a band of 8 by 20 mm covers more
    // than 100,000 pixels here. The bound only rules out a few stray matches.
    EXPECT_GT(filled, 1000u) << entry.text;
  }
}

// The confidence is a ramp along the columns, so each column stands for a known value, and the
// rows without a number lie across the ramp. The colours are then sampled voxel by voxel in the
// first confidence panel.
TEST(QualityPicture, ConfidencePanelsShowWhereTheFusionIsUnsure)
{
  // Label 1 in the middle; the confidence falls from 1 at the left to 0 at the right, and is not a number (nothing
  // fused) in the first rows.
  const auto             labels = MakeImage<3>({ { 21, 16, 12 } },
                                   { { 1.0, 1.0, 1.0 } },
                                   Identity,
                                   [](const itk::Index<3> & i)
                                   { return std::abs(i[0] - 10) < 4 && std::abs(i[1] - 8) < 4 ? 1.0f : 0.0f; });
  const auto             confidence = MakeImage<3>({ { 21, 16, 12 } },
                                       { { 1.0, 1.0, 1.0 } },
                                       Identity,
                                       [](const itk::Index<3> & i)
                                       { return i[1] < 2 ? std::nanf("") : 1.0f - static_cast<float>(i[0]) / 20.0f; });
  grenvo::PictureOptions options;
  // The mean is handed over by the caller and only written into the caption. It is not the mean of
  // the ramp.
  options.meanConfidence = 0.75;
  const auto picture = grenvo::MakeQualityPicture<ImageType<3>>(Constant<3>(labels, 0.0f), labels, confidence, options);
  // Set only after the picture is made. MakeQualityPicture is given the confidence image and adds
  // the panels for it, while PlanQualityPicture sees no image and has to be told to plan for them.
  options.confidencePanels = true;
  const grenvo::PictureLayout layout =
    grenvo::PlanQualityPicture(grenvo::GeometryOf<ImageType<3>>(labels.GetPointer()), { 1.0f }, options);
  ASSERT_EQ(picture->GetBufferedRegion().GetSize(0), layout.width);
  ASSERT_EQ(picture->GetBufferedRegion().GetSize(1), layout.height);
  ASSERT_EQ(layout.panels.size(), 6u);
  // The three confidence panels follow the three label panels in the same order of views, so panel
  // 3 is the counterpart of panel 0.
  const grenvo::PanelPlacement & axial = layout.panels[3];
  ASSERT_TRUE(axial.view.confidence);
  EXPECT_EQ(axial.view.letters, "RLAP");
  // On the black target: sure is black, and the less sure the brighter, from red to yellow; no label colour.
  const auto at = [&](size_t column, size_t row)
  {
    for (size_t y = 0; y < axial.height; ++y)
    {
      for (size_t x = 0; x < axial.width; ++x)
      {
        if (axial.VoxelAt(x, y) == std::array<size_t, 2>{ { column, row } })
        {
          return Pixel(picture, axial.left + x, axial.top + y);
        }
      }
    }
    // A grey of 7 matches none of the expected colours, so a voxel that the panel does not show
    // makes the checks below fail.
    return PicturePixel(static_cast<unsigned char>(7));
  };
  EXPECT_TRUE(IsBlack(at(0, 8))) << "sure";
  // Column 20 would be the brightest by the ramp. Here the missing number decides, and it must be
  // drawn black and not as low confidence.
  EXPECT_TRUE(IsBlack(at(20, 0))) << "nothing fused";
  const unsigned char yellow[3] = { 255, 255, 0 };
  EXPECT_EQ(at(20, 8), PicturePixel(yellow)) << "unsure";
  // Column 10 has a confidence of 0.5 and lies inside label 1, which covers columns 7 to 13. A
  // trace of the label's colour would show in the exact zero asked of blue.
  const PicturePixel middle = at(10, 8);
  EXPECT_EQ(middle[2], 0);
  EXPECT_GT(middle[0], middle[1]) << "orange, inside the label as elsewhere";
  EXPECT_GT(middle[1], 0);
  // The confidence is 0.3 at column 14 and 0.4 at column 12, so green grows in the unsure half. In
  // the surer half, with 0.7 at column 6 against 0.8 at column 4, it is red that grows.
  EXPECT_GT(at(14, 8)[1], at(12, 8)[1]);
  EXPECT_GT(at(6, 8)[0], at(4, 8)[0]);

  EXPECT_EQ(layout.caption.text, "mean confidence 0.750");
  EXPECT_GT(layout.caption.top, axial.top + axial.height);
  const long width = static_cast<long>(grenvo::TextWidth(layout.caption.text, 2));
  EXPECT_EQ(
    WhiteShape(
      picture, static_cast<long>(layout.caption.textLeft), static_cast<long>(layout.caption.top), width + 1, 15),
    ShapeOfText(layout.caption.text));
  // The right end of the caption's bar must have the same yellow as a confidence of 0, so the bar
  // can serve as the key to the panels.
  EXPECT_EQ(Pixel(picture, layout.caption.barLeft + layout.caption.barWidth - 1, layout.caption.top + 2),
            PicturePixel(yellow));
  EXPECT_LE(layout.caption.top + 15, layout.legend.front().top);

  // A 2-D picture has its confidence panel beside the labels.
  grenvo::PictureGeometry flat;
  flat.dimension = 2;
  flat.size = { { 40, 30, 1 } };
  const grenvo::PictureLayout beside = grenvo::PlanQualityPicture(flat, { 1.0f }, options);
  ASSERT_EQ(beside.panels.size(), 2u);
  EXPECT_EQ(beside.panels[1].top, beside.panels[0].top);
  // The gap must hold the right letter margin of one panel and the left margin of the next, 24
  // pixels each, even though 2-D panels have no letters.
  EXPECT_GT(beside.panels[1].left, beside.panels[0].left + beside.panels[0].width + 2 * 24);
  EXPECT_LE(beside.panels[1].left + beside.panels[1].width, beside.width);
}

// Each text must read back as the same float with no digit to spare: 3.14159265f needs eight
// digits, while 0.1f gets by with one. Whole numbers such as 1000000 are written out, but 1e10
// takes an exponent.
TEST(QualityPicture, LabelTextIsTheShortestThatReadsBack)
{
  const std::pair<float, const char *> cases[] = {
    { 1.0f, "1" },
    { 2.5f, "2.5" },
    { -3.0f, "-3" },
    { 0.1f, "0.1" },
    { 1e6f, "1000000" },
    { 1234567.0f, "1234567" },
    { 3.14159265f, "3.1415927" },
    { 1e10f, "1e+10" },
    { 0.0625f, "0.0625" },
    { -2.75f, "-2.75" },
    { 1.0e-5f, "1e-05" },
    { INFINITY, "inf" },
    { -INFINITY, "-inf" },
  };
  for (const auto & c : cases)
  {
    EXPECT_EQ(grenvo::LabelText(c.first), c.second);
    // The legend is drawn with the picture font, so each character that a number can bring, also
    // the letters of "inf" and "e", needs a glyph.
    for (const char character : std::string(c.second))
    {
      bool found = false;
      grenvo::GlyphOf(character, found);
      EXPECT_TRUE(found) << "no glyph for '" << character << "'";
    }
  }
}

TEST(QualityPicture, FontGlyphsAreDistinctAndDrawnDotForDot)
{
  std::string characters;
  for (char c = 'A'; c <= 'Z'; ++c)
  {
    characters += c;
    characters += static_cast<char>(c - 'A' + 'a');
  }
  characters += "0123456789-+._()[]/,:'&*%#!<>=\";";
  std::set<std::array<unsigned char, grenvo::GlyphHeight>> seen;
  for (const char character : characters)
  {
    bool       found = false;
    const auto bits = grenvo::GlyphOf(character, found);
    ASSERT_TRUE(found) << character;
    // Inserting into a set reports false for bits that are already there, which is how two
    // characters with the same glyph are found.
    EXPECT_TRUE(seen.insert(bits).second) << "'" << character << "' looks like another glyph";
    size_t dots = 0;
    for (const unsigned char row : bits)
    {
      // A bit beyond the glyph's width would lie outside the columns that are counted and drawn.
      EXPECT_LT(row, 1u << grenvo::GlyphWidth);
      for (unsigned int column = 0; column < grenvo::GlyphWidth; ++column)
      {
        dots += (row >> column) & 1u;
      }
    }
    // At dot size 2 each dot becomes 2 by 2 pixels, hence four white pixels for each set bit.
    EXPECT_EQ(ShapeOfText(std::string(1, character)).size(), dots * 4) << character;
  }
  // Starts as true, so that the test sees GlyphOf set it to false for a character without a glyph.
  bool       found = true;
  const auto blank = grenvo::GlyphOf('?', found);
  EXPECT_FALSE(found);
  // The outer parentheses keep the macro from splitting its argument at the comma inside the
  // template's brackets.
  EXPECT_EQ(blank, (std::array<unsigned char, grenvo::GlyphHeight>{}));
  EXPECT_EQ(grenvo::TextWidth("", 2), 0u);
  // 22 pixels at dot size 2 are 11 dots. The odd number shows that the gap is counted between the
  // two characters but not after the last one.
  EXPECT_EQ(grenvo::TextWidth("12", 2), 22u);
}
