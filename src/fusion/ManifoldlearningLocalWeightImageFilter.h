#ifndef ManifoldlearningLocalWeightImageFilter_h
#define ManifoldlearningLocalWeightImageFilter_h

#include "VoteAccumulators.h"

#include "itkImage.h"
#include "itkImageToImageFilter.h"

#include <atomic>
#include <iostream>
#include <map>
#include <memory>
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

namespace grenvo
{
class AtlasVote;
template <typename TPosteriorImage>
struct VoteStorage;
} // namespace grenvo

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
 * per-label posterior maps are kept after a run (`GetPosteriorMaps`,
 * `MakePosteriorImage`), and whether each voxel's confidence is kept
 * (`SetComputeConfidence`, `GetConfidenceImage`), the atlases' intensities
 * fused with the labels' weights (`SetComputeFusedIntensities`,
 * `GetFusedIntensityImage`) and each atlas's weight (`SetRetainAtlasWeights`,
 * `GetAtlasWeightImage`). Optional: further modalities (`AddModality`,
 * `SetModalityWeights`), a mask
 * (`SetMaskImage`), the label values with their boxes when the caller has
 * scanned the label images already
 * (`SetLabelBoxes`), a cancel flag (`SetCancelFlag`) and where the progress
 * dots, the search-distance histogram and the voting lines go
 * (`SetLogStream`, standard output by default). The run reports its progress
 * through the toolkit's ProgressEvent.
 *
 * Threads: the run uses the filter's own multithreader. It runs
 * min(GetNumberOfWorkUnits(), GetMultiThreader()->GetMaximumNumberOfThreads())
 * workers (at least one); the labels are scanned, decided and normalised on
 * the same multithreader. The results are the same bytes for every number of
 * workers.
 *
 * The filter checks none of its inputs: the caller keeps every voxel of the
 * output region at least patch radius plus search radius inside every image,
 * and all images on one grid. Toolkit exceptions (allocation) pass through;
 * a label image holding a label that is not a number, when the filter scans
 * the labels itself, throws itk::ExceptionObject; a raised cancel flag throws
 * itk::ProcessAborted.
 *
 * The 2-D and 3-D float images are compiled once, into the fusion library;
 * code that needs another instantiation defines
 * GRENVO_FILTER_IMPLEMENTATION before including this header.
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

  /** A label image held as one byte per voxel: code c stands for label value values[c]. */
  using LabelCodeImageType = Image<uint8_t, InputImageDimension>;

  /** Appends one atlas pair whose label image is given as `codes`, each code standing for its entry of `values`:
   * fused as AddAtlas with the label image of those values. */
  void
  AddAtlas(InputImageType * grey, LabelCodeImageType * codes, const std::vector<float> & values);

  /** Adds one more modality: its target image and one image of it per atlas, in the order of AddAtlas (call after
   * the AddAtlas calls), all on the target's grid with the atlases' buffered regions. Each modality's patches are
   * normalised on their own; a candidate's search score is the weighted sum of the modalities' scores at that
   * position, and the atlases are embedded by the distances of their concatenated normalised patches. Throws
   * itk::ExceptionObject when the number of atlas images is not the number of atlases. */
  void
  AddModality(InputImageType * target, const InputImageList & atlases);

  /** Drops the filter's references to every atlas, its label image and its images of the further modalities, and
   * to the further modalities' target images, as a filter that has none: a caller that owns them may free them once
   * GenerateData has returned, while the results of that run stay. A next run needs them added again. */
  void
  RemoveAtlases();

  /** One weight per modality, the first included (all > 0, finite): a modality's score counts `weight` times and
   * its normalised patches are multiplied by sqrt(weight) in the distances. Empty (the default): all 1. */
  void
  SetModalityWeights(const std::vector<double> & weights)
  {
    m_ModalityWeights = weights;
    this->Modified();
  }

  /** Optional: restricts the fusion to the voxels where `mask` (on the
   * target's grid) is non-zero; other voxels are skipped like unlabelled ones,
   * and the output and every posterior map are 0 there (votes from inside
   * the mask reach them too). Null, the default, processes every voxel. */
  void
  SetMaskImage(const InputImageType * mask)
  {
    m_Mask = mask;
  }

  /** Optional: the label values of all atlas label images, each with the
   * smallest box holding its voxels, as grenvo::AddLabelBoxes over each label
   * image's requested region and then grenvo::MergeLabelBoxes in atlas order
   * give them. GenerateData then uses them instead of scanning the label
   * images again, in this and every later run. */
  void
  SetLabelBoxes(const std::map<InputImagePixelType, RegionType> & boxes)
  {
    m_LabelBoxes = boxes;
    m_HasLabelBoxes = true;
    this->Modified();
  }

  /** Optional: a flag that the run's workers look at between the atlases
   * and the lines of voxels they fuse; when it is true they stop, and GenerateData throws
   * itk::ProcessAborted with no worker left running. Null, the default: none.
   * The flag must outlive the run. */
  void
  SetCancelFlag(const std::atomic<bool> * flag)
  {
    m_CancelFlag = flag;
  }

  /** Where the progress dots, the search-distance histogram and the voting
   * lines go: standard output by default; null writes nothing. */
  void
  SetLogStream(std::ostream * stream)
  {
    m_LogStream = stream;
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

  /** A new image on the target's whole grid (its information and largest
   * possible region) holding `label`'s posterior of the last run inside the
   * map's box and 0 elsewhere, and 0 outside the mask. Throws
   * itk::ExceptionObject for a label without a kept map. */
  PosteriorImagePtr
  MakePosteriorImage(InputImagePixelType label) const;

  /** About how many bytes GenerateData allocates for the output region `region` and `numberOfAtlases` atlases whose
   * label values have the boxes `labelBoxes`, on `workers` workers: the output, the votes (a sliding window of
   * slices, or with posterior maps kept each label's map over its box grown by the search radius and the total
   * weight), the blocks' results and the workers' line buffers, with `numberOfModalities` modalities, and the fused
   * intensities (one image per modality, and the total weight) and the atlas weight images (one per atlas) when
   * asked for. Smaller buffers are left out. */
  static double
  EstimateRunMemory(const RegionType &                                region,
                    const std::map<InputImagePixelType, RegionType> & labelBoxes,
                    const SizeType &                                  patchRadius,
                    const SizeType &                                  searchRadius,
                    size_t                                            numberOfAtlases,
                    unsigned int                                      workers,
                    bool                                              retainPosteriorMaps,
                    size_t                                            numberOfModalities = 1,
                    bool                                              fusedIntensities = false,
                    bool                                              atlasWeightImages = false);

  /** How sure the last run was of each voxel's label, kept only when
   * ComputeConfidence is on (null otherwise): the winning label's vote less
   * the runner-up's, as a share of all the voxel's votes, over the output's
   * requested region; 1 where no vote came, 0 outside the mask. */
  PosteriorImageType *
  GetConfidenceImage() const
  {
    return m_Confidence.GetPointer();
  }

  /** The fused intensities of modality m (0: the first, the target's) over the output's requested region: each
   * voxel's atlas intensities voted with the labels' weights, divided by the voxel's total weight; 0 where no vote
   * came and outside the mask. Null unless ComputeFusedIntensities was on (or m is not a modality). */
  PosteriorImageType *
  GetFusedIntensityImage(unsigned int modality) const
  {
    return modality < m_FusedIntensities.size() ? m_FusedIntensities[modality].GetPointer() : nullptr;
  }

  /** The weight atlas i received at each fused voxel of the output's requested region (the normalised weight of the
   * voxel's weighting), 0 at voxels not fused. Null unless RetainAtlasWeights was on (or i is not an atlas). */
  PosteriorImageType *
  GetAtlasWeightImage(unsigned int atlas) const
  {
    return atlas < m_AtlasWeights.size() ? m_AtlasWeights[atlas].GetPointer() : nullptr;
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
  grenvoSetMacro(ComputeConfidence, bool);
  itkGetMacro(ComputeConfidence, bool);
  grenvoSetMacro(ComputeFusedIntensities, bool);
  itkGetMacro(ComputeFusedIntensities, bool);
  grenvoSetMacro(RetainAtlasWeights, bool);
  itkGetMacro(RetainAtlasWeights, bool);

protected:
  ManifoldlearningLocalWeightImageFilter() = default;
  ~ManifoldlearningLocalWeightImageFilter() override = default;

private:
  // The state of one run, made by its steps (defined with them).
  struct Layout;
  struct Labels;
  using VoteStorage = grenvo::VoteStorage<PosteriorImageType>;
  struct Workspace;
  struct BlockResults;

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

  // The steps of GenerateData, in order.
  void
  MakeLayout(Layout & layout);
  std::map<InputImagePixelType, RegionType>
  FindLabelBoxes() const;
  void
  PlaceLabelCodes(Layout & layout, const Labels & labels) const;
  void
  MakeModalities(Layout & layout);
  void
  MakeVoteStorage(const Layout & layout, const Labels & labels, VoteStorage & storage);
  void
  MakeExtraOutputs(Layout & layout, VoteStorage & storage);
  void
  SearchAndVote(const Layout &                                  layout,
                const Labels &                                  labels,
                VoteStorage &                                   storage,
                const std::vector<std::unique_ptr<Workspace>> & workspaces);
  void
  PrintHistogram(const std::vector<std::unique_ptr<Workspace>> & workspaces) const;
  void
  DecideLabels(const Layout & layout, const Labels & labels, const VoteStorage & storage);
  void
  NormalisePosteriorMaps(const VoteStorage & storage);
  void
  NormaliseFusedIntensities(const Layout & layout, const VoteStorage & storage);
  void
  ApplyMask(const Layout & layout, const VoteStorage & storage);

  // What the workers do: search and fuse a few lines, vote a block's part.
  void
  FuseLines(const Layout & layout,
            size_t         block,
            size_t         firstLine,
            size_t         endLine,
            Workspace &    ws,
            BlockResults & results) const;
  void
  SearchLines(const Layout & layout, size_t firstLine, size_t count, Workspace & ws) const;
  void
  NormaliseTargets(const Layout & layout, size_t firstLine, size_t count, Workspace & ws) const;
  void
  SearchAtlas(const Layout & layout, unsigned int i, size_t firstLine, size_t count, Workspace & ws) const;
  void
  SearchAtlasJointly(const Layout & layout, unsigned int i, size_t firstLine, size_t count, Workspace & ws) const;
  void
  StartJointLine(const Layout & layout, unsigned int i, size_t line, size_t shift, Workspace & ws) const;
  int
  FuseVoxel(const Layout & layout, const IndexType & x, size_t v, size_t t, Workspace & ws, grenvo::AtlasVote * votes)
    const;
  void
  NormaliseBestPatches(const Layout & layout, const IndexType & x, size_t t, Workspace & ws) const;
  const float *
  WeighedTarget(const Layout & layout, size_t t, Workspace & ws) const;
  void
  VoteBlock(const Layout &       layout,
            const Labels &       labels,
            VoteStorage &        storage,
            size_t               block,
            const BlockResults & results,
            size_t               part);

  /** True when a mask is set and holds 0 at every voxel of `region`. */
  bool
  MaskLeavesOutRegion(const RegionType & region) const;

  unsigned int
  NumberOfWorkers();
  bool
  Cancelled() const;
  void
  Log(const char * line) const;
  static RegionType
  SliceOf(RegionType region, SizeValueType slice);
  PosteriorImagePtr
  NewZeroImage(const RegionType & region) const;
  PosteriorImagePtr
  NewImage(const RegionType & region) const;
  void
  ZeroImages(const std::vector<PosteriorImageType *> & images);
  // The part of the output region that a label's votes reach: its box grown by the search radius.
  static RegionType
  PosteriorBox(RegionType labelBox, const SizeType & searchRadius, const RegionType & outRegion);
  static std::vector<grenvo::SlidingLabelVotes::Extent>
  SlidingExtents(const std::map<InputImagePixelType, RegionType> & labelBoxes,
                 const SizeType &                                  searchRadius,
                 const RegionType &                                outRegion);

  SizeType          m_SearchRadius{};
  SizeType          m_PatchRadius{};
  int               m_K{ 7 };
  int               m_dims{ 2 };
  PosteriorMap      m_PosteriorMap{};
  bool              m_RetainPosteriorMaps{ false };
  bool              m_ComputeConfidence{ false };
  PosteriorImagePtr m_Confidence{};
  InputImagePointer m_Target{};
  InputImageList    m_Atlases{};
  InputImageList    m_AtlasSegs{};
  // An atlas whose labels are given as codes has those codes and the values they stand for here, and a null entry
  // in m_AtlasSegs; every other atlas a null entry here.
  std::vector<typename LabelCodeImageType::Pointer> m_AtlasCodes{};
  std::vector<std::vector<float>>                   m_CodeValues{};
  // The modalities beyond the first, not pipeline inputs either: their targets and atlas images.
  InputImageList                 m_ModalityTargets{};
  std::vector<InputImageList>    m_ModalityAtlases{};
  std::vector<double>            m_ModalityWeights{};
  bool                           m_ComputeFusedIntensities{ false };
  std::vector<PosteriorImagePtr> m_FusedIntensities{};
  bool                           m_RetainAtlasWeights{ false };
  std::vector<PosteriorImagePtr> m_AtlasWeights{};
  // Not a pipeline input: the indexed inputs stay target, atlases, labels.
  typename InputImageType::ConstPointer     m_Mask{};
  std::map<InputImagePixelType, RegionType> m_LabelBoxes{};
  bool                                      m_HasLabelBoxes{ false };
  const std::atomic<bool> *                 m_CancelFlag{ nullptr };
  std::ostream *                            m_LogStream{ &std::cout };
};

// Compiled once, in the fusion library.
extern template class ManifoldlearningLocalWeightImageFilter<Image<float, 2>, Image<float, 2>>;
extern template class ManifoldlearningLocalWeightImageFilter<Image<float, 3>, Image<float, 3>>;

} // namespace itk

// The toolkit's convention, for code that instantiates the filter itself.
#if defined(GRENVO_FILTER_IMPLEMENTATION) && !defined(ITK_MANUAL_INSTANTIATION)
#include "ManifoldlearningLocalWeightImageFilter.hxx"
#endif

#endif
