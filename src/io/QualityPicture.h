#ifndef QualityPicture_h
#define QualityPicture_h

#include "LabelTable.h"

#include "itkImage.h"
#include "itkRGBPixel.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace grenvo
{

using PicturePixel = itk::RGBPixel<unsigned char>;
using PictureType = itk::Image<PicturePixel, 2>;

/** A distinct, saturated colour for the k-th label (golden-angle hues). */
PicturePixel
LabelColour(size_t k);

/** The shortest decimal text that reads back as `value`, as the legend shows it. */
std::string
LabelText(float value);

/** What the picture needs of an image's grid. A 2-D image leaves the third
 * entries at one and the direction's third row and column at the identity's. */
struct PictureGeometry
{
  unsigned int                         dimension = 3;
  std::array<size_t, 3>                size{ { 1, 1, 1 } };
  std::array<double, 3>                spacing{ { 1.0, 1.0, 1.0 } };
  std::array<std::array<double, 3>, 3> direction{
    { { { 1.0, 0.0, 0.0 } }, { { 0.0, 1.0, 0.0 } }, { { 0.0, 0.0, 1.0 } } }
  };
};

/** How one slice lies on the screen: the index axis that runs across (left to
 * right) and the one that runs down, each possibly from its last index to
 * its first; `through` is the axis the slice holds fixed. */
struct PanelView
{
  unsigned int across = 0;
  unsigned int down = 1;
  unsigned int through = 2;
  bool         acrossReversed = false;
  bool         downReversed = false;
  std::string  letters;            // at the left, right, top and bottom edge; empty: none
  bool         confidence = false; // shows how sure the fusion is rather than the labels
};

/** The views of a 3-D image, left to right: axial (anterior at the top),
 * coronal and sagittal (superior at the top, anterior on the left), in the
 * radiological convention (the patient's right on the left). Each index axis
 * stands for the anatomical axis its direction column points along most. A
 * 2-D image gives one view as stored: axis 0 across, axis 1 down, no letters. */
std::vector<PanelView>
ChoosePanelViews(const PictureGeometry & geometry);

/** Where a view is drawn in the picture, in pixels. */
struct PanelPlacement
{
  PanelView view;
  size_t    left = 0;
  size_t    top = 0;
  size_t    width = 0;
  size_t    height = 0;
  size_t    sliceWidth = 0;  // voxels along `view.across`
  size_t    sliceHeight = 0; // voxels along `view.down`

  /** The voxel shown at panel pixel (x, y), as the offsets from the slice's
   * first index along `view.across` and `view.down` (nearest neighbour). */
  std::array<size_t, 2>
  VoxelAt(size_t x, size_t y) const;
};

/** One legend entry: a square in the label's colour and its value beside it,
 * with its name when a label table gives one. */
struct LegendEntry
{
  float        value = 0.0f;
  PicturePixel colour;
  std::string  text;
  size_t       left = 0;
  size_t       top = 0;
  size_t       swatchSize = 0;
  size_t       textLeft = 0;
};

/** The line under the confidence panels: the run's mean confidence, and a bar
 * of the colours from sure (left) to unsure (right). */
struct ConfidenceCaption
{
  std::string text;
  size_t      top = 0;
  size_t      textLeft = 0;
  size_t      barLeft = 0;
  size_t      barWidth = 0;
};

struct PictureLayout
{
  std::vector<PanelPlacement> panels;
  std::vector<LegendEntry>    legend;
  ConfidenceCaption           caption; // empty text: no confidence panels
  size_t                      width = 0;
  size_t                      height = 0;
};

/** What the picture shows besides the target and the labels. */
struct PictureOptions
{
  const LabelTable * labelTable = nullptr;     // names and colours; a label it lacks keeps its number and colour
  bool               confidencePanels = false; // a second row: the same slices, coloured by how unsure the fusion is
  double             meanConfidence = std::nan(""); // written under that row
};

/** The panels at one scale in pixels per millimetre, so that voxels keep their
 * physical aspect: large enough that each panel is at least 256 pixels on its
 * smaller side and no voxel is skipped, unless that would make a panel longer
 * than 2048 pixels; with confidence panels, a second row of the same views
 * and the caption under it. Below them, the legend for the ascending
 * `labelValues`. */
PictureLayout
PlanQualityPicture(const PictureGeometry &    geometry,
                   const std::vector<float> & labelValues,
                   const PictureOptions &     options = {});

/** The grey values, labels and confidence (empty: none) of one panel's
 * slice, across axis fastest in index order. */
struct PanelSlice
{
  std::vector<float> grey;
  std::vector<float> labels;
  std::vector<float> confidence;
};

/** Draws `layout` with one slice per panel: the grey values from the 1st to
 * the 99th percentile of all slices, each label of `labelValues` filled
 * half-transparently in its legend colour with a one-pixel outline; on a
 * confidence panel the grey dimmed, the labels' outlines, and the less sure
 * voxels from dark red to yellow; the anatomical letters, the caption and
 * the legend in white on black. */
PictureType::Pointer
PaintQualityPicture(const PictureLayout &           layout,
                    const std::vector<PanelSlice> & slices,
                    const std::vector<float> &      labelValues);

/** The part of a 2-D image's region that its picture shows: the box of
 * non-zero labels grown on each side by a quarter of its size and at least 8
 * pixels, within the region; the whole region when there are none. */
itk::ImageRegion<2>
PictureRegion2D(const itk::ImageRegion<2> & region, const itk::ImageRegion<2> & labelledBox);

/** The size, spacing and direction of `image`'s buffered region. */
template <typename TImage>
PictureGeometry
GeometryOf(const TImage * image);

/** A picture to check a fusion by eye: the target in grey with the labels
 * overlaid, in the views of ChoosePanelViews through the centre of the box of
 * non-zero labels (the image's centre when there are none), laid out by
 * PlanQualityPicture; a 2-D image shown over its PictureRegion2D. `labels`
 * (and `confidence`, when given: then the confidence panels are shown) hold
 * the same region as `target`, whose spacing and direction the picture
 * follows. Defined for float images of 2 and 3 dimensions. */
template <typename TImage>
PictureType::Pointer
MakeQualityPicture(const TImage * target,
                   const TImage * labels,
                   const TImage * confidence = nullptr,
                   PictureOptions options = {});

extern template PictureGeometry
GeometryOf(const itk::Image<float, 2> *);
extern template PictureGeometry
GeometryOf(const itk::Image<float, 3> *);
extern template PictureType::Pointer
MakeQualityPicture(const itk::Image<float, 2> *,
                   const itk::Image<float, 2> *,
                   const itk::Image<float, 2> *,
                   PictureOptions);
extern template PictureType::Pointer
MakeQualityPicture(const itk::Image<float, 3> *,
                   const itk::Image<float, 3> *,
                   const itk::Image<float, 3> *,
                   PictureOptions);

} // namespace grenvo

#endif
