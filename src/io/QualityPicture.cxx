/*
 * Builds a colour picture that shows labels over a grey image. MakeQualityPicture runs the steps
 * in order: LabelledCentre finds where to slice and the sorted label values, PlanQualityPicture
 * places panels and legend from the geometry and those values, ExtractSlice reads the voxels, and
 * PaintQualityPicture sets the pixels. A label's position in the ascending value list links the
 * steps, as it picks the colour in the panels and in the legend alike. Slices travel as flat
 * arrays in index order, across axis fastest, one per panel and in panel order; only VoxelAt
 * applies the reversals for display.
 */
#include "QualityPicture.h"

#include "PictureFont.h"

#include "itkImageRegionConstIteratorWithIndex.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <set>

namespace grenvo
{

namespace
{

// Both limits are in pixels; where they conflict, PanelScale lets the maximum win.
constexpr double       MinimumPanelSide = 256.0;
constexpr double       MaximumPanelSide = 2048.0;
constexpr unsigned int FontScale = 2;
// 7 rows of 2 pixels make 14, which is also the side of a legend swatch.
constexpr size_t       TextHeight = static_cast<size_t>(GlyphHeight) * FontScale;
// Room around each panel for its edge letters.
constexpr size_t PanelMargin = 24;
// Keeps one panel's right letter apart from the next one's left letter.
constexpr size_t PanelGap = 16;
constexpr size_t LegendTop = 8;
constexpr size_t LegendLineHeight = TextHeight + 8;
constexpr size_t SwatchToText = 6;
constexpr size_t LegendEntryGap = 20;

const PicturePixel Background(static_cast<unsigned char>(0));
const PicturePixel TextColour(static_cast<unsigned char>(255));

/** For the anatomical axes L, P and S (the physical axes), the index axis that
 * runs along each and whether the index grows towards L, P or S. */
struct AnatomicalAxes
{
  std::array<unsigned int, 3> indexAxis{ { 0, 1, 2 } };
  std::array<bool, 3>         growsTowards{ { true, true, true } };
};

/** Each index axis stands for one anatomical axis: of the assignments that use
 * each once, the one whose direction cosines are largest in sum, so an oblique
 * column goes with its dominant axis. */
AnatomicalAxes
MatchAnatomicalAxes(const PictureGeometry & geometry)
{
  std::array<unsigned int, 3> anatomical = { { 0, 1, 2 } }; // of each index axis
  std::array<unsigned int, 3> best = anatomical;
  double                      bestScore = -1.0;
  // The array starts sorted, so next_permutation visits all six assignments before it returns
  // false.
  do
  {
    double score = 0.0;
    for (unsigned int axis = 0; axis < 3; ++axis)
    {
      // A row of the direction is a physical axis and a column an index axis. Only the size of the
      // cosine counts here; its sign is taken up once the assignment is chosen.
      score += std::fabs(geometry.direction[anatomical[axis]][axis]);
    }
    // Strictly greater, so among equal scores the first assignment met is kept.
    if (score > bestScore)
    {
      bestScore = score;
      best = anatomical;
    }
  } while (std::next_permutation(anatomical.begin(), anatomical.end()));

  AnatomicalAxes axes;
  for (unsigned int axis = 0; axis < 3; ++axis)
  {
    // Turns the mapping around, from index axis to anatomical axis into the reverse: best = { 1,
    // 2, 0 } gives indexAxis = { 2, 0, 1 }.
    axes.indexAxis[best[axis]] = axis;
    axes.growsTowards[best[axis]] = geometry.direction[best[axis]][axis] >= 0.0;
  }
  return axes;
}

// Length along an index axis in millimetres, counted over whole voxels and not between the centres
// of the first and last.
double
Extent(const PictureGeometry & geometry, unsigned int axis)
{
  return static_cast<double>(geometry.size[axis]) * geometry.spacing[axis];
}

/** Pixels per millimetre for every panel. */
double
PanelScale(const PictureGeometry & geometry, const std::vector<PanelView> & views)
{
  // The largest demand of any view wins. For 200 x 200 x 50 voxels of 1 x 1 x 3 mm the extents are
  // 200, 200 and 150 mm: the panel side asks for 256 / 150, about 1.71, the voxels for 1, and the
  // cap of 2048 / 200 = 10.24 is not reached. Sizes and spacings are divisors here and must be
  // above zero.
  double scale = 0.0;
  double longest = 0.0;
  for (const PanelView & view : views)
  {
    const double across = Extent(geometry, view.across);
    const double down = Extent(geometry, view.down);
    scale = std::max(scale, MinimumPanelSide / std::min(across, down));
    // Gives the smaller voxel side at least one pixel, so that VoxelAt passes over no voxel.
    scale = std::max(scale, 1.0 / std::min(geometry.spacing[view.across], geometry.spacing[view.down]));
    longest = std::max(longest, std::max(across, down));
  }
  // The cap is applied last and may undo both minimums: a view of 200 by 10 mm asks for 25.6 but
  // gets 10.24, so its short side is only 102 pixels.
  return std::min(scale, MaximumPanelSide / longest);
}

size_t
LegendEntryWidth(const LegendEntry & entry)
{
  return entry.swatchSize + SwatchToText + TextWidth(entry.text, FontScale);
}

/** The legend's entries below the panels, in columns as wide as the widest
 * entry, as many to a row as fit. */
void
PlaceLegend(PictureLayout & layout, const std::vector<float> & labelValues)
{
  size_t widest = 0;
  for (const float value : labelValues)
  {
    LegendEntry entry;
    entry.value = value;
    entry.text = LabelText(value);
    entry.swatchSize = TextHeight;
    widest = std::max(widest, LegendEntryWidth(entry));
    // Entries keep the order of `labelValues`, because PaintLegend uses an entry's position as its
    // colour number.
    layout.legend.push_back(entry);
  }
  if (layout.legend.empty())
  {
    return;
  }
  // An entry may be wider than the panels; the picture then grows, so the text is not cut off.
  layout.width = std::max(layout.width, widest + 2 * PanelMargin);
  const size_t column = widest + LegendEntryGap;
  // The last column needs no gap after it, so one gap is added to the room: entries 42 wide in a
  // picture 304 wide give (304 - 48 + 20) / 62 = 4 to a row.
  const size_t perRow = std::max<size_t>(1, (layout.width - 2 * PanelMargin + LegendEntryGap) / column);
  const size_t top = layout.height + LegendTop;
  for (size_t k = 0; k < layout.legend.size(); ++k)
  {
    LegendEntry & entry = layout.legend[k];
    entry.left = PanelMargin + (k % perRow) * column;
    entry.top = top + (k / perRow) * LegendLineHeight;
    entry.textLeft = entry.left + entry.swatchSize + SwatchToText;
  }
  // The last entry is in the lowest row, so its top settles the new height.
  layout.height = layout.legend.back().top + LegendLineHeight + PanelMargin / 2;
}

/** The grey level of the 1st and the 99th percentile of all finite values. */
std::array<float, 2>
GreyWindow(const std::vector<PanelSlice> & slices)
{
  // The values of all slices are pooled, so the panels share one window and equal grey values look
  // equal in each. A voxel that lies in several slices counts once for each.
  std::vector<float> finite;
  for (const PanelSlice & slice : slices)
  {
    std::copy_if(
      slice.grey.begin(), slice.grey.end(), std::back_inserter(finite), [](float g) { return std::isfinite(g); });
  }
  if (finite.empty())
  {
    return { { 0.0f, 1.0f } };
  }
  const auto low = finite.begin() + static_cast<std::ptrdiff_t>(finite.size() / 100);
  std::nth_element(finite.begin(), low, finite.end());
  // Copied before the second nth_element, which reorders the vector and may put another value
  // here.
  const float lo = *low;
  // With 1000 finite values the two places are 10 and 989; below 100 values they are the smallest
  // and the largest.
  const auto  high = finite.end() - 1 - static_cast<std::ptrdiff_t>(finite.size() / 100);
  std::nth_element(finite.begin(), high, finite.end());
  const float hi = *high;
  // The second element is the span of the window and not its upper level. PaintPanel divides by
  // it, so a constant image gets 1 instead of 0.
  return { { lo, hi > lo ? hi - lo : 1.0f } };
}

/** For each voxel of the slice, the position of its label in `labelValues`;
 * -1 where it has none. */
std::vector<int>
LabelPositions(const PanelSlice & slice, const std::vector<float> & labelValues)
{
  std::vector<int> positions(slice.labels.size(), -1);
  for (size_t at = 0; at < slice.labels.size(); ++at)
  {
    // The binary search needs `labelValues` ascending: with { 1, 5, 12 }, label 5 gives 1. A
    // not-a-number label compares equal to nothing and so stays at -1.
    const auto found = std::lower_bound(labelValues.begin(), labelValues.end(), slice.labels[at]);
    if (slice.labels[at] != 0.0f && found != labelValues.end() && *found == slice.labels[at])
    {
      positions[at] = static_cast<int>(found - labelValues.begin());
    }
  }
  return positions;
}

/** The slice voxel (across axis fastest) that each panel pixel shows, row by row. */
std::vector<size_t>
PixelVoxels(const PanelPlacement & panel)
{
  std::vector<size_t> voxels(panel.width * panel.height);
  for (size_t y = 0; y < panel.height; ++y)
  {
    for (size_t x = 0; x < panel.width; ++x)
    {
      const std::array<size_t, 2> voxel = panel.VoxelAt(x, y);
      // The same flat order as ExtractSlice writes, so the result indexes a slice's grey values
      // and labels directly.
      voxels[y * panel.width + x] = voxel[1] * panel.sliceWidth + voxel[0];
    }
  }
  return voxels;
}

/** A labelled pixel is on its label's outline when a pixel beside it, or the
 * panel's edge, is not of its label. */
bool
OnOutline(const std::vector<int> & pixelLabels, const PanelPlacement & panel, size_t x, size_t y)
{
  const int label = pixelLabels[y * panel.width + x];
  // The edge tests must come first: they end the evaluation before a neighbour outside the panel
  // is read. Diagonal neighbours do not count.
  return x == 0 || y == 0 || x + 1 == panel.width || y + 1 == panel.height ||
         pixelLabels[y * panel.width + x - 1] != label || pixelLabels[y * panel.width + x + 1] != label ||
         pixelLabels[(y - 1) * panel.width + x] != label || pixelLabels[(y + 1) * panel.width + x] != label;
}

void
PaintPanel(PictureType *                picture,
           const PanelPlacement &       panel,
           const PanelSlice &           slice,
           const std::vector<float> &   labelValues,
           const std::array<float, 2> & window)
{
  const std::vector<size_t> voxels = PixelVoxels(panel);
  const std::vector<int>    voxelLabels = LabelPositions(slice, labelValues);
  std::vector<int>          pixelLabels(voxels.size());
  // Labels are looked up once per voxel and then spread over the pixels. OnOutline compares
  // pixels, so the outline stays one pixel wide however much a voxel is enlarged.
  std::transform(voxels.begin(), voxels.end(), pixelLabels.begin(), [&](size_t voxel) { return voxelLabels[voxel]; });
  for (size_t y = 0; y < panel.height; ++y)
  {
    for (size_t x = 0; x < panel.width; ++x)
    {
      const float  g = slice.grey[voxels[y * panel.width + x]];
      // With the window { 10, 200 } a value of 60 gives 0.25 * 255, rounded to 64. Values beyond
      // the window saturate, and those that are not finite turn black, which also keeps
      // not-a-number away from lround.
      const double level = std::isfinite(g) ? std::clamp((g - window[0]) / window[1], 0.0f, 1.0f) * 255.0 : 0.0;
      PicturePixel pixel(static_cast<unsigned char>(std::lround(level)));
      const int    label = pixelLabels[y * panel.width + x];
      if (label >= 0)
      {
        const PicturePixel colour = LabelColour(static_cast<size_t>(label));
        const bool         outline = OnOutline(pixelLabels, panel, x, y);
        for (unsigned int c = 0; c < 3; ++c)
        {
          // The mean of grey and colour, rounded up: 100 and 255 give 356 / 2 = 178. The sum is
          // formed in int, so it cannot overflow a byte.
          pixel[c] = outline ? colour[c] : static_cast<unsigned char>((pixel[c] + colour[c] + 1) / 2);
        }
      }
      const PictureType::IndexType index = { { static_cast<itk::IndexValueType>(panel.left + x),
                                               static_cast<itk::IndexValueType>(panel.top + y) } };
      picture->SetPixel(index, pixel);
    }
  }
}

/** The view's letters centred on the middle of each edge, in the margin. */
void
PaintLetters(PictureType * picture, const PanelPlacement & panel)
{
  // A 2-D view has no letters; any other count than four would not match the four edges below.
  if (panel.view.letters.size() != 4)
  {
    return;
  }
  const long glyphWidth = static_cast<long>(GlyphWidth) * FontScale;
  const long glyphHeight = static_cast<long>(TextHeight);
  const long margin = static_cast<long>(PanelMargin);
  const long left = static_cast<long>(panel.left);
  const long top = static_cast<long>(panel.top);
  const long middleX = left + static_cast<long>(panel.width / 2) - glyphWidth / 2;
  const long middleY = top + static_cast<long>(panel.height / 2) - glyphHeight / 2;
  // Same order as the letters: left, right, top, bottom. Each glyph is centred in its margin: on
  // the left, 10 pixels wide in a margin of 24, it starts 17 pixels before the panel. Signed
  // arithmetic lets the offsets be subtracted freely.
  const long positions[4][2] = { { left - margin / 2 - glyphWidth / 2, middleY },
                                 { left + static_cast<long>(panel.width) + margin / 2 - glyphWidth / 2, middleY },
                                 { middleX, top - margin / 2 - glyphHeight / 2 },
                                 { middleX, top + static_cast<long>(panel.height) + margin / 2 - glyphHeight / 2 } };
  for (unsigned int edge = 0; edge < 4; ++edge)
  {
    DrawText(
      picture, positions[edge][0], positions[edge][1], panel.view.letters.substr(edge, 1), FontScale, TextColour);
  }
}

void
PaintLegend(PictureType * picture, const std::vector<LegendEntry> & legend)
{
  for (size_t k = 0; k < legend.size(); ++k)
  {
    const LegendEntry & entry = legend[k];
    for (size_t y = 0; y < entry.swatchSize; ++y)
    {
      for (size_t x = 0; x < entry.swatchSize; ++x)
      {
        const PictureType::IndexType index = { { static_cast<itk::IndexValueType>(entry.left + x),
                                                 static_cast<itk::IndexValueType>(entry.top + y) } };
        // Takes no bounds check, so it relies on PlaceLegend having enlarged the picture to hold
        // the swatches.
        picture->SetPixel(index, LabelColour(k));
      }
    }
    DrawText(
      picture, static_cast<long>(entry.textLeft), static_cast<long>(entry.top), entry.text, FontScale, TextColour);
  }
}

/** The box of non-zero labels (not-a-number is none) gives the centre, and the
 * values met, ascending. */
template <typename TImage>
typename TImage::IndexType
LabelledCentre(const TImage * labels, std::vector<float> & labelValues)
{
  constexpr unsigned int            D = TImage::ImageDimension;
  const typename TImage::RegionType region = labels->GetBufferedRegion();
  // The box starts inside out, lowest corner at the top index and highest at the first, so the
  // first labelled voxel sets both corners.
  typename TImage::IndexType        low = region.GetUpperIndex();
  typename TImage::IndexType        high = region.GetIndex();
  bool                              any = false;
  std::set<float>                   values;
  // Zero is skipped as a label, so the first label met always differs from this and is inserted.
  float                             last = 0.0f;
  for (itk::ImageRegionConstIteratorWithIndex<TImage> it(labels, region); !it.IsAtEnd(); ++it)
  {
    const float value = it.Get();
    // Not-a-number must not reach the set either, as it would break the ordering the set relies
    // on.
    if (value == 0.0f || std::isnan(value))
    {
      continue;
    }
    any = true;
    for (unsigned int d = 0; d < D; ++d)
    {
      low[d] = std::min(low[d], it.GetIndex()[d]);
      high[d] = std::max(high[d], it.GetIndex()[d]);
    }
    // Neighbouring voxels mostly share their label.
    if (value != last)
    {
      values.insert(value);
      last = value;
    }
  }
  labelValues.assign(values.begin(), values.end());
  typename TImage::IndexType centre;
  for (unsigned int d = 0; d < D; ++d)
  {
    // The middle of the box, not the centre of mass, so the voxel there may itself be unlabelled:
    // 10 to 15 gives 12. The fallback adds the region's first index, which need not be zero.
    centre[d] =
      any ? (low[d] + high[d]) / 2 : region.GetIndex(d) + static_cast<itk::IndexValueType>(region.GetSize(d) / 2);
  }
  return centre;
}

/** The slice of `image` through `centre` spanned by axes `u` (fastest) and
 * `v`. A 2-D image is its own slice. */
template <typename TImage>
std::vector<float>
ExtractSlice(const TImage * image, const typename TImage::IndexType & centre, unsigned int u, unsigned int v)
{
  const typename TImage::RegionType & region = image->GetBufferedRegion();
  const size_t                        width = region.GetSize(u);
  const size_t                        height = region.GetSize(v);
  std::vector<float>                  values(width * height);
  // Axes other than `u` and `v` keep the centre's index throughout, which is what fixes the slice.
  typename TImage::IndexType          index = centre;
  for (size_t row = 0; row < height; ++row)
  {
    for (size_t column = 0; column < width; ++column)
    {
      index[u] = region.GetIndex(u) + static_cast<itk::IndexValueType>(column);
      index[v] = region.GetIndex(v) + static_cast<itk::IndexValueType>(row);
      values[row * width + column] = image->GetPixel(index);
    }
  }
  return values;
}

} // namespace

PicturePixel
LabelColour(size_t k)
{
  const double hue = std::fmod(static_cast<double>(k) * 137.50776405, 360.0) / 60.0;
  const double x = 1.0 - std::fabs(std::fmod(hue, 2.0) - 1.0);
  double       rgb[3] = { 0.0, 0.0, 0.0 };
  const int    sector = static_cast<int>(hue);
  const int    order[6][3] = { { 0, 1, 2 }, { 1, 0, 2 }, { 2, 0, 1 }, { 2, 1, 0 }, { 1, 2, 0 }, { 0, 2, 1 } };
  rgb[order[sector][0]] = 1.0;
  rgb[order[sector][1]] = x;
  PicturePixel colour;
  for (unsigned int c = 0; c < 3; ++c)
  {
    // Maps 0 to 1 onto 40 to 255, so no channel is fully dark: k = 0 gives (255, 40, 40).
    colour[c] = static_cast<unsigned char>(std::lround(40.0 + 215.0 * rgb[c]));
  }
  return colour;
}

std::string
LabelText(float value)
{
  char buffer[32];
  // Whole label numbers as they are, not as "1e+03".
  if (std::fabs(value) < 1e9f && std::nearbyint(value) == value)
  {
    // Below 1e9 the text has at most a sign and nine digits, well within the buffer.
    std::snprintf(buffer, sizeof(buffer), "%.0f", static_cast<double>(value));
    return buffer;
  }
  // Nine significant digits are enough for any float to read back, so the loop ends with an exact
  // text at the latest there; 0.1f already stops at one digit. Not-a-number never compares equal
  // and leaves with the text of the last round.
  for (int precision = 1; precision <= 9; ++precision)
  {
    std::snprintf(buffer, sizeof(buffer), "%.*g", precision, static_cast<double>(value));
    if (std::strtof(buffer, nullptr) == value)
    {
      break;
    }
  }
  return buffer;
}

std::vector<PanelView>
ChoosePanelViews(const PictureGeometry & geometry)
{
  if (geometry.dimension < 3)
  {
    // The defaults of PanelView are the 2-D view; its `through` axis is not used for slicing.
    return { PanelView() };
  }
  const AnatomicalAxes axes = MatchAnatomicalAxes(geometry);
  // The screen's right is the patient's left (L), its bottom posterior (P) or
  // inferior (against S).
  PanelView axial;
  axial.across = axes.indexAxis[0];
  // An index that grows towards the right of the patient has to run backwards to bring L to the
  // screen's right.
  axial.acrossReversed = !axes.growsTowards[0];
  axial.down = axes.indexAxis[1];
  axial.downReversed = !axes.growsTowards[1];
  axial.through = axes.indexAxis[2];
  axial.letters = "RLAP";
  PanelView coronal = axial;
  coronal.down = axes.indexAxis[2];
  // Not negated, unlike the others: the screen's bottom is inferior, so an index growing towards S
  // is the one to reverse.
  coronal.downReversed = axes.growsTowards[2];
  coronal.through = axes.indexAxis[1];
  coronal.letters = "RLSI";
  PanelView sagittal = coronal;
  sagittal.across = axes.indexAxis[1];
  sagittal.acrossReversed = !axes.growsTowards[1];
  sagittal.through = axes.indexAxis[0];
  sagittal.letters = "APSI";
  return { axial, coronal, sagittal };
}

// Integer arithmetic on the pixel's centre: for 100 voxels on 256 pixels, x = 255 gives 511 * 100
// / 512 = 99 and x = 0 gives 0. Width, height and both slice sizes must be at least 1.
std::array<size_t, 2>
PanelPlacement::VoxelAt(size_t x, size_t y) const
{
  // The voxel under the pixel's centre.
  size_t column = std::min(sliceWidth - 1, (2 * x + 1) * sliceWidth / (2 * width));
  size_t row = std::min(sliceHeight - 1, (2 * y + 1) * sliceHeight / (2 * height));
  // Reversal comes after the scaling, so it mirrors the finished offset: column 0 of 100 becomes
  // 99.
  column = view.acrossReversed ? sliceWidth - 1 - column : column;
  row = view.downReversed ? sliceHeight - 1 - row : row;
  return { { column, row } };
}

PictureLayout
PlanQualityPicture(const PictureGeometry & geometry, const std::vector<float> & labelValues)
{
  PictureLayout                layout;
  const std::vector<PanelView> views = ChoosePanelViews(geometry);
  const double                 scale = PanelScale(geometry, views);
  size_t                       tallest = 0;
  for (const PanelView & view : views)
  {
    PanelPlacement panel;
    panel.view = view;
    panel.sliceWidth = geometry.size[view.across];
    panel.sliceHeight = geometry.size[view.down];
    // A very thin side under the capped scale could round to 0, which VoxelAt would divide by.
    panel.width = std::max<size_t>(1, static_cast<size_t>(std::lround(Extent(geometry, view.across) * scale)));
    panel.height = std::max<size_t>(1, static_cast<size_t>(std::lround(Extent(geometry, view.down) * scale)));
    // The gap goes before each panel but the first. With panels 341 wide, the first starts at 24
    // and the second at 341 + 48 + 16 + 24 = 429.
    layout.width += layout.panels.empty() ? 0 : PanelGap;
    panel.left = layout.width + PanelMargin;
    layout.width += panel.width + 2 * PanelMargin;
    tallest = std::max(tallest, panel.height);
    layout.panels.push_back(panel);
  }
  for (PanelPlacement & panel : layout.panels)
  {
    // Panels are centred vertically against the tallest, which is known only after the loop above.
    panel.top = PanelMargin + (tallest - panel.height) / 2;
  }
  layout.height = tallest + 2 * PanelMargin;
  // Has to follow the panels, since it reads the width and height they take and extends both as
  // needed.
  PlaceLegend(layout, labelValues);
  return layout;
}

PictureType::Pointer
PaintQualityPicture(const PictureLayout &           layout,
                    const std::vector<PanelSlice> & slices,
                    const std::vector<float> &      labelValues)
{
  PictureType::Pointer    picture = PictureType::New();
  PictureType::RegionType region;
  region.SetSize(0, layout.width);
  region.SetSize(1, layout.height);
  picture->SetRegions(region);
  picture->Allocate();
  // Allocate leaves the pixels unset, and the margins and gaps are not painted later.
  picture->FillBuffer(Background);
  // One window for all panels, so it is worked out before the first is painted.
  const std::array<float, 2> window = GreyWindow(slices);
  for (size_t k = 0; k < layout.panels.size(); ++k)
  {
    // `slices` must hold at least one slice per panel, in the same order, each with sliceWidth *
    // sliceHeight values.
    PaintPanel(picture, layout.panels[k], slices[k], labelValues, window);
    PaintLetters(picture, layout.panels[k]);
  }
  PaintLegend(picture, layout.legend);
  return picture;
}

template <typename TImage>
PictureGeometry
GeometryOf(const TImage * image)
{
  constexpr unsigned int D = TImage::ImageDimension;
  PictureGeometry        geometry;
  geometry.dimension = D;
  for (unsigned int row = 0; row < D; ++row)
  {
    // Only the first D entries are written; a 2-D image leaves the rest at the defaults of
    // PictureGeometry.
    geometry.size[row] = image->GetBufferedRegion().GetSize(row);
    geometry.spacing[row] = image->GetSpacing()[row];
    for (unsigned int column = 0; column < D; ++column)
    {
      geometry.direction[row][column] = image->GetDirection()(row, column);
    }
  }
  return geometry;
}

template <typename TImage>
PictureType::Pointer
MakeQualityPicture(const TImage * target, const TImage * labels)
{
  std::vector<float>               labelValues;
  // The centre is an index in the labels' region and is used on the target too, where GetPixel
  // does not check it; hence both images need the same region.
  const typename TImage::IndexType centre = LabelledCentre(labels, labelValues);
  const PictureLayout              layout = PlanQualityPicture(GeometryOf(target), labelValues);
  std::vector<PanelSlice>          slices;
  for (const PanelPlacement & panel : layout.panels)
  {
    // Both slices use the panel's axes without its reversals, which VoxelAt adds when the panel is
    // painted.
    slices.push_back({ ExtractSlice(target, centre, panel.view.across, panel.view.down),
                       ExtractSlice(labels, centre, panel.view.across, panel.view.down) });
  }
  return PaintQualityPicture(layout, slices, labelValues);
}

// The templates are defined in this file, so other sources can link only to the types instantiated
// here. A further type needs a line here and its extern counterpart in the header.
template PictureGeometry
GeometryOf(const itk::Image<float, 2> *);
template PictureGeometry
GeometryOf(const itk::Image<float, 3> *);
template PictureType::Pointer
MakeQualityPicture(const itk::Image<float, 2> *, const itk::Image<float, 2> *);
template PictureType::Pointer
MakeQualityPicture(const itk::Image<float, 3> *, const itk::Image<float, 3> *);

} // namespace grenvo
