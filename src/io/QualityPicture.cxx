/*
 * Turns a target image, its label image and an optional confidence image into one colour picture
 * of scaled slices with letters, caption and legend. MakeQualityPicture drives it: it finds the
 * labelled box and the label values, has PlanQualityPicture fix the position of each panel and
 * text, cuts one slice per panel, and hands both to PaintQualityPicture. Planning touches no
 * pixels and painting decides no positions, so the two meet only in PictureLayout and must use the
 * same spacing constants. The ascending list of label values ties the steps together: a label's
 * position in it selects its legend entry and its colour. Slices are matched to panels by position
 * too, so their order must not change between planning and painting.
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

// Both in pixels. The minimum is for a panel's shorter side, the maximum for the longest side of
// any panel; where they conflict the maximum wins, see PanelScale.
constexpr double       MinimumPanelSide = 256.0;
constexpr double       MaximumPanelSide = 2048.0;
constexpr unsigned int FontScale = 2;
// 7 dot rows at scale 2 make 14 pixels, so a legend line takes 22.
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
  // Indexed by anatomical axis (0 for L, 1 for P, 2 for S), not by index axis.
  std::array<unsigned int, 3> indexAxis{ { 0, 1, 2 } };
  std::array<bool, 3>         growsTowards{ { true, true, true } };
};

/** Each index axis stands for one anatomical axis: of the assignments that use
 * each once, the one whose direction cosines are largest in sum, so an oblique
 * column goes with its dominant axis. */
AnatomicalAxes
MatchAnatomicalAxes(const PictureGeometry & geometry)
{
  // Must start in ascending order: next_permutation then steps through all six assignments and
  // returns false after the last, which ends the loop.
  std::array<unsigned int, 3> anatomical = { { 0, 1, 2 } }; // of each index axis
  std::array<unsigned int, 3> best = anatomical;
  // Below any sum of absolute values, so the first assignment is taken; on a tie the earlier one
  // stays.
  double                      bestScore = -1.0;
  do
  {
    double score = 0.0;
    for (unsigned int axis = 0; axis < 3; ++axis)
    {
      // Rows of the direction are physical axes and columns are index axes. The sign is dropped
      // here because a flipped axis matches just as well; it is looked at again once the
      // assignment is settled.
      score += std::fabs(geometry.direction[anatomical[axis]][axis]);
    }
    if (score > bestScore)
    {
      bestScore = score;
      best = anatomical;
    }
  } while (std::next_permutation(anatomical.begin(), anatomical.end()));

  AnatomicalAxes axes;
  for (unsigned int axis = 0; axis < 3; ++axis)
  {
    // Turns the assignment round, from "index axis to anatomical" to "anatomical to index axis".
    // With best = {1, 2, 0}, index axis 0 runs along P, so indexAxis[1] = 0, and likewise
    // indexAxis[2] = 1 and indexAxis[0] = 2.
    axes.indexAxis[best[axis]] = axis;
    axes.growsTowards[best[axis]] = geometry.direction[best[axis]][axis] >= 0.0;
  }
  return axes;
}

double
Extent(const PictureGeometry & geometry, unsigned int axis)
{
  // Length in millimetres over whole voxels, so 200 voxels of 0.5 mm give 100.
  return static_cast<double>(geometry.size[axis]) * geometry.spacing[axis];
}

/** Pixels per millimetre for every panel. */
double
PanelScale(const PictureGeometry & geometry, const std::vector<PanelView> & views)
{
  // One scale serves all views, so the same structure has the same size in each panel. Extents and
  // spacings are divisors here and must be above zero.
  double scale = 0.0;
  double longest = 0.0;
  for (const PanelView & view : views)
  {
    const double across = Extent(geometry, view.across);
    const double down = Extent(geometry, view.down);
    // The shorter side of each view must reach the minimum. For 200 × 200 mm views this asks for
    // 256 / 200 = 1.28 pixels per millimetre.
    scale = std::max(scale, MinimumPanelSide / std::min(across, down));
    // The finer spacing of the view must get at least one pixel per voxel, otherwise voxels would
    // be skipped.
    scale = std::max(scale, 1.0 / std::min(geometry.spacing[view.across], geometry.spacing[view.down]));
    longest = std::max(longest, std::max(across, down));
  }
  // The upper limit comes last and so overrides both demands. A view of 1000 × 20 mm asks for
  // 12.8, but is held to 2048 / 1000 = 2.048 and becomes 2048 × 41 pixels.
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
PlaceLegend(PictureLayout & layout, const std::vector<float> & labelValues, const LabelTable * table)
{
  // The first loop fills in texts and colours and finds the widest entry; positions have to wait
  // for the second, since the column width depends on all entries.
  size_t widest = 0;
  for (const float value : labelValues)
  {
    LegendEntry entry;
    entry.value = value;
    entry.text = LabelText(value);
    // The legend's size before the push is this value's position, so entry k belongs to
    // labelValues[k]. PaintQualityPicture takes its overlay colours by that same position.
    entry.colour = LabelColour(layout.legend.size());
    const LabelTableEntry * named = table != nullptr ? table->Find(value) : nullptr;
    if (named != nullptr)
    {
      entry.text += " " + named->name;
      entry.colour = PicturePixel(named->colour.data());
    }
    entry.swatchSize = TextHeight;
    widest = std::max(widest, LegendEntryWidth(entry));
    layout.legend.push_back(entry);
  }
  // Without labels the picture gets no legend and keeps its size.
  if (layout.legend.empty())
  {
    return;
  }
  // Widens a narrow picture until the widest entry fits between the margins. It also keeps the
  // unsigned subtraction for perRow from wrapping below zero.
  layout.width = std::max(layout.width, widest + 2 * PanelMargin);
  const size_t column = widest + LegendEntryGap;
  // n entries need n columns less the last gap, hence the gap added to the room. With 400 pixels
  // between the margins, a widest entry of 80 and a column of 100, (400 + 20) / 100 gives 4
  // entries, which take 380 pixels.
  const size_t perRow = std::max<size_t>(1, (layout.width - 2 * PanelMargin + LegendEntryGap) / column);
  const size_t top = layout.height + LegendTop;
  for (size_t k = 0; k < layout.legend.size(); ++k)
  {
    LegendEntry & entry = layout.legend[k];
    entry.left = PanelMargin + (k % perRow) * column;
    entry.top = top + (k / perRow) * LegendLineHeight;
    entry.textLeft = entry.left + entry.swatchSize + SwatchToText;
  }
  // The last entry is in the lowest row, so its top settles the picture's height.
  layout.height = layout.legend.back().top + LegendLineHeight + PanelMargin / 2;
}

/** The views as confidence panels, beside the one panel of a 2-D image or in
 * a second row under the three of a 3-D image, and the caption under them. */
void
PlaceConfidencePanels(PictureLayout & layout, double meanConfidence)
{
  // Rows apart like the panels of a row, so that one panel's bottom letter and the next one's top letter are too.
  const size_t labelPanels = layout.panels.size();
  // One panel means a 2-D image. The count is taken before the loop because the loop appends to
  // the same vector.
  const bool   beside = labelPanels == 1;
  // Just one of the two shifts is non-zero. Each is the whole size so far, margins included, plus
  // the gap. A single 256 pixel panel makes a picture 304 wide, so its copy moves by 320 and the
  // width becomes 624.
  const size_t shiftX = beside ? layout.width + PanelGap : 0;
  const size_t shiftY = beside ? 0 : layout.height + PanelGap;
  for (size_t k = 0; k < labelPanels; ++k)
  {
    // A copy, not a reference: push_back may reallocate the vector under it.
    PanelPlacement panel = layout.panels[k];
    panel.view.confidence = true;
    panel.left += shiftX;
    panel.top += shiftY;
    layout.panels.push_back(panel);
  }
  layout.width += shiftX;
  layout.height += shiftY;
  ConfidenceCaption & caption = layout.caption;
  char                number[32];
  std::snprintf(number, sizeof(number), "%.3f", meanConfidence);
  // A mean that is not finite, such as the default of PictureOptions, is written as "none".
  caption.text = std::string("mean confidence ") + (std::isfinite(meanConfidence) ? number : "none");
  // Needs the height already grown by the shift, or the caption would land on the second row.
  caption.top = layout.height + LegendTop;
  caption.textLeft = PanelMargin;
  caption.barWidth = 128;
  // Leaves room for the word "sure" before the bar. PaintCaption counts back from barLeft by the
  // same text width and spacing, so a change here must be made there as well.
  caption.barLeft = caption.textLeft + TextWidth(caption.text, FontScale) + LegendEntryGap +
                    TextWidth("sure", FontScale) + SwatchToText;
  layout.width = std::max(
    layout.width, caption.barLeft + caption.barWidth + SwatchToText + TextWidth("unsure", FontScale) + PanelMargin);
  // PlaceLegend starts from this height, which puts the legend under the caption.
  layout.height = caption.top + LegendLineHeight;
}

/** The grey level of the 1st and the 99th percentile of all finite values. */
std::array<float, 2>
GreyWindow(const std::vector<PanelSlice> & slices)
{
  // Pools the slices of all panels, so that one grey level means the same value everywhere in the
  // picture.
  std::vector<float> finite;
  for (const PanelSlice & slice : slices)
  {
    std::copy_if(
      slice.grey.begin(), slice.grey.end(), std::back_inserter(finite), [](float g) { return std::isfinite(g); });
  }
  if (finite.empty())
  {
    // A usable window even when nothing is finite; GreyLevel then paints all such voxels black.
    return { { 0.0f, 1.0f } };
  }
  // Skips one value in a hundred at each end: of 1000 values, positions 10 and 989 in sorted
  // order. With fewer than 100 the smallest and largest are used.
  const auto low = finite.begin() + static_cast<std::ptrdiff_t>(finite.size() / 100);
  std::nth_element(finite.begin(), low, finite.end());
  // Copied at once, because the second nth_element reorders the whole vector and the iterator may
  // then point at another value.
  const float lo = *low;
  const auto  high = finite.end() - 1 - static_cast<std::ptrdiff_t>(finite.size() / 100);
  std::nth_element(finite.begin(), high, finite.end());
  const float hi = *high;
  // The second element is the window's width, not its upper end. Equal ends get width 1, so
  // GreyLevel does not divide by zero.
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
    // The binary search needs `labelValues` ascending, as LabelledCentre delivers it. A
    // not-a-number label fails the equality test below and keeps -1.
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
      // The same row-by-row order in which ExtractSlice stores a slice, so the result indexes its
      // grey, label and confidence values alike.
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
  // The edge tests come first and cut the expression short, so the neighbour reads stay inside the
  // panel. Comparing pixels rather than voxels keeps the line one pixel thick at any scale; where
  // two labels touch, each draws its own line.
  const int label = pixelLabels[y * panel.width + x];
  return x == 0 || y == 0 || x + 1 == panel.width || y + 1 == panel.height ||
         pixelLabels[y * panel.width + x - 1] != label || pixelLabels[y * panel.width + x + 1] != label ||
         pixelLabels[(y - 1) * panel.width + x] != label || pixelLabels[(y + 1) * panel.width + x] != label;
}

double
GreyLevel(float g, const std::array<float, 2> & window)
{
  // A level from 0 to 255, not yet rounded because ConfidencePixel still blends it. Values outside
  // the window are clamped to its ends, and those that are not finite become black.
  return std::isfinite(g) ? std::clamp((g - window[0]) / window[1], 0.0f, 1.0f) * 255.0 : 0.0;
}

/** From dark red through orange to yellow as `unsure` goes from 0 to 1. */
PicturePixel
UnsureColour(double unsure)
{
  PicturePixel colour;
  // Red climbs from 102 at 0 to 255 at 0.5 and stays there. Green sets in only at 0.2, is 115 at
  // 0.5 and is full before 1, which moves the colour on to yellow.
  colour[0] = static_cast<unsigned char>(std::lround(255.0 * std::min(1.0, 0.4 + 1.2 * unsure)));
  colour[1] = static_cast<unsigned char>(std::lround(255.0 * std::clamp(1.5 * unsure - 0.3, 0.0, 1.0)));
  colour[2] = 0;
  return colour;
}

/** A confidence panel's pixel: the grey at half its level, turning to the
 * unsure colour as the confidence falls. */
PicturePixel
ConfidencePixel(double level, float confidence)
{
  // A confidence that is not finite counts as fully sure, so such a voxel shows plain dimmed grey.
  const double unsure = std::isfinite(confidence) ? std::clamp(1.0 - static_cast<double>(confidence), 0.0, 1.0) : 0.0;
  // The colour covers the grey completely from a confidence of 0.5 downwards; below that only the
  // colour itself still changes.
  const double opacity = std::min(1.0, 2.0 * unsure);
  const PicturePixel colour = UnsureColour(unsure);
  PicturePixel       pixel;
  for (unsigned int c = 0; c < 3; ++c)
  {
    // A weighted mean of two values within 0 to 255, so it fits a byte. For level 200, confidence
    // 1 gives a grey of 100; confidence 0.75 gives opacity 0.5, hence green 60 and blue 50.
    pixel[c] = static_cast<unsigned char>(std::lround((1.0 - opacity) * level / 2.0 + opacity * colour[c]));
  }
  return pixel;
}

// Expects a slice of sliceWidth × sliceHeight values and one colour per label value. The panel
// must lie within the picture, since SetPixel does not check its index.
void
PaintPanel(PictureType *                     picture,
           const PanelPlacement &            panel,
           const PanelSlice &                slice,
           const std::vector<float> &        labelValues,
           const std::vector<PicturePixel> & colours,
           const std::array<float, 2> &      window)
{
  const std::vector<size_t> voxels = PixelVoxels(panel);
  // Labels are looked up once per voxel and then spread over the pixels, which spares a search for
  // every pixel of an enlarged voxel.
  const std::vector<int>    voxelLabels = LabelPositions(slice, labelValues);
  std::vector<int>          pixelLabels(voxels.size());
  std::transform(voxels.begin(), voxels.end(), pixelLabels.begin(), [&](size_t voxel) { return voxelLabels[voxel]; });
  // Without confidence values the panel is drawn as a label panel, so the empty vector is never
  // read.
  const bool confidence = panel.view.confidence && !slice.confidence.empty();
  for (size_t y = 0; y < panel.height; ++y)
  {
    for (size_t x = 0; x < panel.width; ++x)
    {
      const size_t voxel = voxels[y * panel.width + x];
      const double level = GreyLevel(slice.grey[voxel], window);
      PicturePixel pixel = confidence ? ConfidencePixel(level, slice.confidence[voxel])
                                      : PicturePixel(static_cast<unsigned char>(std::lround(level)));
      const int    label = pixelLabels[y * panel.width + x];
      // A confidence panel shows the map alone: its unsure rims are the labels' edges.
      if (label >= 0 && !confidence)
      {
        const PicturePixel colour = colours[static_cast<size_t>(label)];
        const bool         outline = OnOutline(pixelLabels, panel, x, y);
        for (unsigned int c = 0; c < 3; ++c)
        {
          // The mean of grey and colour, rounded up at a half: 100 and 255 give 178. The sum is
          // formed as int, so it does not overflow a byte.
          pixel[c] = outline ? colour[c] : static_cast<unsigned char>((pixel[c] + colour[c] + 1) / 2);
        }
      }
      const PictureType::IndexType index = { { static_cast<itk::IndexValueType>(panel.left + x),
                                               static_cast<itk::IndexValueType>(panel.top + y) } };
      picture->SetPixel(index, pixel);
    }
  }
}

/** The mean confidence, and the bar from sure to unsure between its words. */
void
PaintCaption(PictureType * picture, const ConfidenceCaption & caption)
{
  // The text is filled only by PlaceConfidencePanels, so an empty one means there is nothing to
  // draw.
  if (caption.text.empty())
  {
    return;
  }
  const long top = static_cast<long>(caption.top);
  DrawText(picture, static_cast<long>(caption.textLeft), top, caption.text, FontScale, TextColour);
  DrawText(picture,
           static_cast<long>(caption.barLeft - SwatchToText - TextWidth("sure", FontScale)),
           top,
           "sure",
           FontScale,
           TextColour);
  DrawText(picture,
           static_cast<long>(caption.barLeft + caption.barWidth + SwatchToText),
           top,
           "unsure",
           FontScale,
           TextColour);
  for (size_t x = 0; x < caption.barWidth; ++x)
  {
    // Confidence falls from 1 in the first column to 0 in the last, through the same function as
    // the panels, so the bar follows their colours. Over a mid grey it starts at level 64. The
    // division needs a bar wider than one pixel; the layout sets 128.
    const PicturePixel colour = ConfidencePixel(
      128.0, static_cast<float>(1.0 - static_cast<double>(x) / static_cast<double>(caption.barWidth - 1)));
    for (size_t y = 0; y < TextHeight; ++y)
    {
      const PictureType::IndexType index = { { static_cast<itk::IndexValueType>(caption.barLeft + x),
                                               static_cast<itk::IndexValueType>(caption.top + y) } };
      picture->SetPixel(index, colour);
    }
  }
}

/** The view's letters centred on the middle of each edge, in the margin. */
void
PaintLetters(PictureType * picture, const PanelPlacement & panel)
{
  // One letter per edge in the order left, right, top, bottom; the view of a 2-D image has none.
  if (panel.view.letters.size() != 4)
  {
    return;
  }
  // Signed from here on, because the offsets below are subtracted.
  const long glyphWidth = static_cast<long>(GlyphWidth) * FontScale;
  const long glyphHeight = static_cast<long>(TextHeight);
  const long margin = static_cast<long>(PanelMargin);
  const long left = static_cast<long>(panel.left);
  const long top = static_cast<long>(panel.top);
  const long middleX = left + static_cast<long>(panel.width / 2) - glyphWidth / 2;
  const long middleY = top + static_cast<long>(panel.height / 2) - glyphHeight / 2;
  // Centres each letter in the 24 pixel margin. The left one, 10 pixels wide, starts 12 + 5 = 17
  // pixels before the panel and ends 7 pixels short of it.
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
        picture->SetPixel(index, entry.colour);
      }
    }
    DrawText(
      picture, static_cast<long>(entry.textLeft), static_cast<long>(entry.top), entry.text, FontScale, TextColour);
  }
}

/** The box of non-zero labels (not-a-number is none), its centre, and the
 * values met, ascending; the region and its centre when there are none. */
template <typename TImage>
typename TImage::IndexType
LabelledCentre(const TImage * labels, std::vector<float> & labelValues, typename TImage::RegionType & box)
{
  constexpr unsigned int            D = TImage::ImageDimension;
  const typename TImage::RegionType region = labels->GetBufferedRegion();
  // The box starts inside out, low at the last index and high at the first, so the first labelled
  // voxel sets both corners.
  typename TImage::IndexType        low = region.GetUpperIndex();
  typename TImage::IndexType        high = region.GetIndex();
  bool                              any = false;
  std::set<float>                   values;
  // Zero never gets as far as the comparison below, so the first label met is always inserted.
  float                             last = 0.0f;
  for (itk::ImageRegionConstIteratorWithIndex<TImage> it(labels, region); !it.IsAtEnd(); ++it)
  {
    const float value = it.Get();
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
  // The set yields the values ascending and without duplicates, as the search in LabelPositions
  // requires.
  labelValues.assign(values.begin(), values.end());
  box = region;
  typename TImage::IndexType centre;
  for (unsigned int d = 0; d < D; ++d)
  {
    if (any)
    {
      box.SetIndex(d, low[d]);
      // Both corners are included, hence the + 1.
      box.SetSize(d, static_cast<itk::SizeValueType>(high[d] - low[d] + 1));
    }
    // The middle of the box, not of the labelled voxels: it may itself be unlabelled, for instance
    // inside a ring.
    centre[d] =
      any ? (low[d] + high[d]) / 2 : region.GetIndex(d) + static_cast<itk::IndexValueType>(region.GetSize(d) / 2);
  }
  return centre;
}

/** The slice of `region` of `image` through `centre` spanned by axes `u`
 * (fastest) and `v`. A 2-D region is its own slice. */
template <typename TImage>
std::vector<float>
ExtractSlice(const TImage *                      image,
             const typename TImage::RegionType & region,
             const typename TImage::IndexType &  centre,
             unsigned int                        u,
             unsigned int                        v)
{
  const size_t               width = region.GetSize(u);
  const size_t               height = region.GetSize(v);
  std::vector<float>         values(width * height);
  // Starts at the centre and has only `u` and `v` overwritten, which holds a third axis fixed at
  // the centre. `region` must lie within the image's buffer, as GetPixel does not check.
  typename TImage::IndexType index = centre;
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
  // Consecutive positions lie 137.5 degrees apart. The remainder and the division leave a number
  // from 0 up to but not including 6, so the sector derived from it stays within the table.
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
    // Channels run from 40 to 255, so none falls to black entirely.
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
    std::snprintf(buffer, sizeof(buffer), "%.0f", static_cast<double>(value));
    return buffer;
  }
  // Takes the first precision that reads back unchanged: 0.25 becomes "0.2", which fails, then
  // "0.25". Nine significant digits are enough for any float, so the loop ends with a faithful
  // text for every number.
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
  // The defaults of PanelView already describe axis 0 across and axis 1 down, unreversed and
  // without letters.
  if (geometry.dimension < 3)
  {
    return { PanelView() };
  }
  const AnatomicalAxes axes = MatchAnatomicalAxes(geometry);
  // The screen's right is the patient's left (L), its bottom posterior (P) or
  // inferior (against S).
  PanelView axial;
  axial.across = axes.indexAxis[0];
  // Reversed when the index grows towards the patient's right, so that L still ends up on the
  // screen's right.
  axial.acrossReversed = !axes.growsTowards[0];
  axial.down = axes.indexAxis[1];
  axial.downReversed = !axes.growsTowards[1];
  axial.through = axes.indexAxis[2];
  axial.letters = "RLAP";
  // Takes over the left-right axis and its direction from the axial view; only what differs is set
  // below.
  PanelView coronal = axial;
  coronal.down = axes.indexAxis[2];
  // No negation here, unlike the other axes: the screen runs down towards inferior, so an index
  // growing towards superior has to be read backwards.
  coronal.downReversed = axes.growsTowards[2];
  coronal.through = axes.indexAxis[1];
  coronal.letters = "RLSI";
  // Takes over the vertical axis and its direction from the coronal view, and runs from anterior
  // to posterior across.
  PanelView sagittal = coronal;
  sagittal.across = axes.indexAxis[1];
  sagittal.acrossReversed = !axes.growsTowards[1];
  sagittal.through = axes.indexAxis[0];
  sagittal.letters = "APSI";
  return { axial, coronal, sagittal };
}

// Works in half pixels to stay with integers. With 4 voxels over 8 pixels, x = 2 gives 5 · 4 / 16
// = 1 and x = 7 gives 3, or 0 when reversed. The reversal comes after the scaling, so a flipped
// view is an exact mirror. Panel and slice sides must not be zero.
std::array<size_t, 2>
PanelPlacement::VoxelAt(size_t x, size_t y) const
{
  // The voxel under the pixel's centre.
  size_t column = std::min(sliceWidth - 1, (2 * x + 1) * sliceWidth / (2 * width));
  size_t row = std::min(sliceHeight - 1, (2 * y + 1) * sliceHeight / (2 * height));
  column = view.acrossReversed ? sliceWidth - 1 - column : column;
  row = view.downReversed ? sliceHeight - 1 - row : row;
  return { { column, row } };
}

// The steps build on each other through layout.width and layout.height: the row of panels, then
// the confidence panels copied from it, then the legend below everything.
PictureLayout
PlanQualityPicture(const PictureGeometry &    geometry,
                   const std::vector<float> & labelValues,
                   const PictureOptions &     options)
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
    // At least one pixel, since the upper limit of the scale can round a very thin extent down to
    // zero, by which VoxelAt would divide.
    panel.width = std::max<size_t>(1, static_cast<size_t>(std::lround(Extent(geometry, view.across) * scale)));
    panel.height = std::max<size_t>(1, static_cast<size_t>(std::lround(Extent(geometry, view.down) * scale)));
    // The gap goes only between panels. Three panels of 256 pixels give 3 · 304 + 2 · 16 = 944.
    layout.width += layout.panels.empty() ? 0 : PanelGap;
    panel.left = layout.width + PanelMargin;
    layout.width += panel.width + 2 * PanelMargin;
    tallest = std::max(tallest, panel.height);
    layout.panels.push_back(panel);
  }
  for (PanelPlacement & panel : layout.panels)
  {
    // A loop of its own, because centring a panel in the row needs the height of the tallest.
    panel.top = PanelMargin + (tallest - panel.height) / 2;
  }
  layout.height = tallest + 2 * PanelMargin;
  if (options.confidencePanels)
  {
    PlaceConfidencePanels(layout, options.meanConfidence);
  }
  PlaceLegend(layout, labelValues, options.labelTable);
  return layout;
}

PictureType::Pointer
PaintQualityPicture(const PictureLayout &           layout,
                    const std::vector<PanelSlice> & slices,
                    const std::vector<float> &      labelValues)
{
  // Colours come from the legend so that overlay and swatches agree, named colours included; a
  // layout without a matching entry falls back on the computed colour.
  std::vector<PicturePixel> colours;
  for (size_t k = 0; k < labelValues.size(); ++k)
  {
    colours.push_back(k < layout.legend.size() ? layout.legend[k].colour : LabelColour(k));
  }
  PictureType::Pointer    picture = PictureType::New();
  PictureType::RegionType region;
  region.SetSize(0, layout.width);
  region.SetSize(1, layout.height);
  picture->SetRegions(region);
  picture->Allocate();
  // Allocate leaves the pixels unset, and margins, gaps and the space around texts are not painted
  // later.
  picture->FillBuffer(Background);
  const std::array<float, 2> window = GreyWindow(slices);
  for (size_t k = 0; k < layout.panels.size(); ++k)
  {
    // Needs one slice for each panel, in the order of `layout.panels`.
    PaintPanel(picture, layout.panels[k], slices[k], labelValues, colours, window);
    PaintLetters(picture, layout.panels[k]);
  }
  PaintCaption(picture, layout.caption);
  PaintLegend(picture, layout.legend);
  return picture;
}

template <typename TImage>
PictureGeometry
GeometryOf(const TImage * image)
{
  constexpr unsigned int D = TImage::ImageDimension;
  // Entries beyond the image's dimension keep their defaults, so a 2-D image counts as one voxel
  // deep with an identity third axis.
  PictureGeometry        geometry;
  geometry.dimension = D;
  for (unsigned int row = 0; row < D; ++row)
  {
    geometry.size[row] = image->GetBufferedRegion().GetSize(row);
    geometry.spacing[row] = image->GetSpacing()[row];
    for (unsigned int column = 0; column < D; ++column)
    {
      // Rows are physical axes and columns index axes, the order MatchAnatomicalAxes reads.
      geometry.direction[row][column] = image->GetDirection()(row, column);
    }
  }
  return geometry;
}

itk::ImageRegion<2>
PictureRegion2D(const itk::ImageRegion<2> & region, const itk::ImageRegion<2> & labelledBox)
{
  itk::ImageRegion<2> shown = labelledBox;
  for (unsigned int d = 0; d < 2; ++d)
  {
    // Signed, as it is subtracted from an index that may be zero or negative. A side of 100 pixels
    // gets 25 more at each end, one of 20 gets the minimum of 8 and grows to 36.
    const itk::IndexValueType margin =
      std::max<itk::IndexValueType>(8, static_cast<itk::IndexValueType>(labelledBox.GetSize(d)) / 4);
    shown.SetIndex(d, labelledBox.GetIndex(d) - margin);
    shown.SetSize(d, labelledBox.GetSize(d) + 2 * static_cast<itk::SizeValueType>(margin));
  }
  // Crop cuts the grown box back to the image and returns false when the two do not overlap.
  // Without labels the box is the whole region, so growing and cropping returns just that.
  return shown.Crop(region) ? shown : region;
}

template <typename TImage>
PictureType::Pointer
MakeQualityPicture(const TImage * target, const TImage * labels, const TImage * confidence, PictureOptions options)
{
  std::vector<float>               labelValues;
  typename TImage::RegionType      region = target->GetBufferedRegion();
  typename TImage::RegionType      box;
  // Also fills `labelValues` and `box`, so it has to run before the region and the layout are
  // worked out.
  const typename TImage::IndexType centre = LabelledCentre(labels, labelValues, box);
  if constexpr (TImage::ImageDimension == 2)
  {
    region = PictureRegion2D(region, box);
  }
  PictureGeometry geometry = GeometryOf(target);
  for (unsigned int d = 0; d < TImage::ImageDimension; ++d)
  {
    // The layout must be planned for the part shown, which for a 2-D image can be smaller than the
    // buffer GeometryOf measured.
    geometry.size[d] = region.GetSize(d);
  }
  // The image given decides, whatever the caller set; the label table and the mean confidence are
  // used as passed.
  options.confidencePanels = confidence != nullptr;
  const PictureLayout     layout = PlanQualityPicture(geometry, labelValues, options);
  std::vector<PanelSlice> slices;
  for (const PanelPlacement & panel : layout.panels)
  {
    const unsigned int u = panel.view.across;
    const unsigned int v = panel.view.down;
    // Views are marked as confidence only when a confidence image exists, so a null pointer is not
    // read here.
    slices.push_back({ ExtractSlice(target, region, centre, u, v),
                       ExtractSlice(labels, region, centre, u, v),
                       panel.view.confidence ? ExtractSlice(confidence, region, centre, u, v) : std::vector<float>() });
  }
  return PaintQualityPicture(layout, slices, labelValues);
}

// The template bodies are in this source file and the header declares these instances extern, so
// another pixel type or dimension needs its own lines in both places.
template PictureGeometry
GeometryOf(const itk::Image<float, 2> *);
template PictureGeometry
GeometryOf(const itk::Image<float, 3> *);
template PictureType::Pointer
MakeQualityPicture(const itk::Image<float, 2> *,
                   const itk::Image<float, 2> *,
                   const itk::Image<float, 2> *,
                   PictureOptions);
template PictureType::Pointer
MakeQualityPicture(const itk::Image<float, 3> *,
                   const itk::Image<float, 3> *,
                   const itk::Image<float, 3> *,
                   PictureOptions);

} // namespace grenvo
