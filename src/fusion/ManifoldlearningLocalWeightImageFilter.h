#ifndef ManifoldlearningLocalWeightImageFilter_h
#define ManifoldlearningLocalWeightImageFilter_h

#include "itkConstNeighborhoodIterator.h"
#include "itkImageToImageFilter.h"
#include "itkZeroFluxNeumannBoundaryCondition.h"

#include <map>
#include <sstream>
#include <vector>

// The toolkit's set macro, with its debug line kept in release builds too
// (the toolkit's own debug macro compiles to nothing under NDEBUG).
#define grenvoSetMacro(name, type)                                                                                     \
  virtual void Set##name(const type _arg)                                                                              \
  {                                                                                                                    \
    if (this->GetDebug() && ::itk::Object::GetGlobalWarningDisplay())                                                  \
    {                                                                                                                  \
      std::ostringstream message;                                                                                      \
      message << "Debug: In " __FILE__ ", line " << __LINE__ << "\n"                                                   \
              << this->GetNameOfClass() << " (" << this << "): setting " #name " to " << _arg << "\n\n";               \
      ::itk::OutputWindowDisplayDebugText(message.str().c_str());                                                      \
    }                                                                                                                  \
    if (this->m_##name != _arg)                                                                                        \
    {                                                                                                                  \
      this->m_##name = _arg;                                                                                           \
      this->Modified();                                                                                                \
    }                                                                                                                  \
  }                                                                                                                    \
  ITK_MACROEND_NOOP_STATEMENT

namespace itk
{

/** \class ManifoldlearningLocalWeightImageFilter
 * \brief Fuses registered atlas labels onto a target by patch matching and
 * local voting, each atlas weighted by its embedded distance to the target.
 *
 * Inputs: a target intensity image (`SetTargetImage`) and N atlas pairs
 * (`AddAtlas`: intensity image, label image), all on the target's voxel grid.
 * For every voxel of the output's requested region that some atlas labels
 * non-zero, the normalised target patch is matched against every candidate
 * patch of each atlas inside the search window; the best patches and the
 * target are embedded by Isomap (K neighbours, `dims` axes) and each atlas
 * votes its label patch with a weight that falls with the inverse fourth power
 * of its embedded distance to the target. Each output voxel takes the label
 * with the largest accumulated vote.
 *
 * Parameters: patch radius, search radius, K, dims, and whether the
 * per-label posterior maps are kept after a run (`GetPosteriorMaps`). The
 * run reports its progress through the toolkit's ProgressEvent.
 *
 * The filter checks none of its inputs: the caller keeps every voxel of the
 * output region at least patch radius plus search radius inside every image,
 * and all images on one grid. Toolkit exceptions (allocation) pass through.
 */
template <typename TInputImage, typename TOutputImage>
class ManifoldlearningLocalWeightImageFilter : public ImageToImageFilter<TInputImage, TOutputImage>
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(ManifoldlearningLocalWeightImageFilter);

  using Self = ManifoldlearningLocalWeightImageFilter;
  using Superclass = ImageToImageFilter<TInputImage, TOutputImage>;
  using Pointer = SmartPointer<Self>;
  using ConstPointer = SmartPointer<const Self>;

  itkNewMacro(Self);
  itkTypeMacro(ManifoldlearningLocalWeightImageFilter, ImageToImageFilter);

  static constexpr unsigned int InputImageDimension = TInputImage::ImageDimension;

  using InputImageType = TInputImage;
  using InputImagePixelType = typename InputImageType::PixelType;
  using InputImagePointer = typename InputImageType::Pointer;
  using InputImageList = std::vector<InputImagePointer>;
  using SizeType = typename InputImageType::SizeType;
  using IndexType = typename InputImageType::IndexType;
  using RegionType = typename InputImageType::RegionType;
  using OutputImageType = TOutputImage;
  using OutputImageRegionType = typename OutputImageType::RegionType;
  using PosteriorImageType = TOutputImage;
  using PosteriorImagePtr = typename PosteriorImageType::Pointer;
  using PosteriorMap = std::map<InputImagePixelType, PosteriorImagePtr>;

  /** Sets the target intensity image (pipeline input 0). */
  void
  SetTargetImage(InputImageType * image);

  /** Appends one atlas pair: intensity image `grey` and label image `seg`. */
  void
  AddAtlas(InputImageType * grey, InputImageType * seg);

  /** Optional: restricts the fusion to the voxels where `mask` (on the
   * target's grid) is non-zero; other voxels are skipped like unlabelled ones.
   * Null, the default, processes every voxel. */
  void
  SetMaskImage(const InputImageType * mask)
  {
    m_Mask = mask;
  }

  /** Asks each input for the output's requested region grown by the search
   * and patch radii, cropped to the input. */
  void
  GenerateInputRequestedRegion() override;

  /** The per-label posterior maps of the last run, kept only when
   * RetainPosteriorMaps is on. Each map's buffer covers only the part of the
   * output region that its label's votes can reach (the label's box in the
   * atlas label images grown by the search radius); outside it the posterior
   * is 0. Read each map over its buffered region. */
  const PosteriorMap &
  GetPosteriorMaps()
  {
    return m_PosteriorMap;
  }

  /** Runs the fusion over the output's requested region. Public so that a
   * driver can run it directly without the pipeline's region negotiation. */
  void
  GenerateData() override;

  grenvoSetMacro(SearchRadius, SizeType);
  itkGetMacro(SearchRadius, SizeType);
  grenvoSetMacro(PatchRadius, SizeType);
  itkGetMacro(PatchRadius, SizeType);
  grenvoSetMacro(K, int);
  itkGetMacro(K, int);
  grenvoSetMacro(dims, int);
  itkGetMacro(dims, int);
  grenvoSetMacro(RetainPosteriorMaps, bool);
  itkGetMacro(RetainPosteriorMaps, bool);

protected:
  ManifoldlearningLocalWeightImageFilter() = default;
  ~ManifoldlearningLocalWeightImageFilter() override = default;

private:
  using NIter =
    ConstNeighborhoodIterator<InputImageType, ZeroFluxNeumannBoundaryCondition<InputImageType, InputImageType>>;

  /** Mirrors the members into the indexed pipeline inputs: target, then the
   * atlases, then the label images. */
  void
  UpdateInputs();

  void
  ComputeOffsetTable(const InputImageType * image,
                     const SizeType &       radius,
                     int **                 offset,
                     size_t &               nPatch,
                     int **                 manhattan);

  void
  PatchStats(const InputImagePixelType * p,
             size_t                      n,
             int *                       offsets,
             InputImagePixelType &       mean,
             InputImagePixelType &       std);

  double
  PatchSimilarity(const InputImagePixelType * psearch,
                  const InputImagePixelType * normtrg,
                  size_t                      n,
                  int *                       offsets,
                  InputImagePixelType &       sum_psearch,
                  InputImagePixelType &       ssq_psearch);

  SizeType          m_SearchRadius{};
  SizeType          m_PatchRadius{};
  int               m_K{ 7 };
  int               m_dims{ 2 };
  PosteriorMap      m_PosteriorMap{};
  bool              m_RetainPosteriorMaps{ false };
  InputImagePointer m_Target{};
  InputImageList    m_Atlases{};
  InputImageList    m_AtlasSegs{};
  // Not a pipeline input: the indexed inputs stay target, atlases, labels.
  typename InputImageType::ConstPointer m_Mask{};
};

} // namespace itk

#ifndef ITK_MANUAL_INSTANTIATION
#include "ManifoldlearningLocalWeightImageFilter.hxx"
#endif

#endif
