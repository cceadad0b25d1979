#ifndef ManifoldlearningLocalWeightImageFilter_hxx
#define ManifoldlearningLocalWeightImageFilter_hxx

#include "ManifoldlearningLocalWeightImageFilter.h"
#include "AtlasWeighting.h"
#include "ImagePieces.h"
#include "LabelBoxes.h"
#include "LabelCodes.h"
#include "LabelIndex.h"
#include "LinePatchSums.h"
#include "PatchMatch.h"
#include "OrderedBlockPipeline.h"
#include "PatchArithmetic.h"
#include "SearchHistogram.h"
#include "VoteAccumulators.h"
#include "VoteStorage.h"

#include "itkConstNeighborhoodIterator.h"
#include "itkImageRegionConstIterator.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkImageRegionIterator.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkMultiThreaderBase.h"
#include "itkZeroFluxNeumannBoundaryCondition.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <memory>
#include <vector>

namespace itk
{

template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::SetTargetImage(InputImageType * image)
{
  m_Target = image;
  this->UpdateInputs();
}

template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::AddAtlas(InputImageType * grey, InputImageType * seg)
{
  m_Atlases.push_back(grey);
  m_AtlasSegs.push_back(seg);
  m_AtlasCodes.push_back(nullptr);
  m_CodeValues.emplace_back();
  this->UpdateInputs();
}

template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::AddAtlas(InputImageType *           grey,
                                                                            LabelCodeImageType *       codes,
                                                                            const std::vector<float> & values)
{
  m_Atlases.push_back(grey);
  m_AtlasSegs.push_back(nullptr);
  m_AtlasCodes.push_back(codes);
  m_CodeValues.push_back(values);
  this->UpdateInputs();
}

template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::AddModality(InputImageType *       target,
                                                                               const InputImageList & atlases)
{
  if (target == nullptr || atlases.size() != m_Atlases.size())
  {
    itkExceptionMacro("a modality needs its target image and one image per atlas (" << m_Atlases.size() << "), not "
                                                                                    << atlases.size());
  }
  m_ModalityTargets.push_back(target);
  m_ModalityAtlases.push_back(atlases);
  this->Modified();
}

template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::RemoveAtlases()
{
  m_Atlases.clear();
  m_AtlasSegs.clear();
  m_AtlasCodes.clear();
  m_CodeValues.clear();
  m_ModalityTargets.clear();
  m_ModalityAtlases.clear();
  this->UpdateInputs();
  this->Modified();
}

template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::UpdateInputs()
{
  const size_t n = m_Atlases.size();
  this->SetNumberOfIndexedInputs(2 * n + 1);
  this->SetNthInput(0, m_Target);
  for (size_t i = 0; i < n; ++i)
  {
    this->SetNthInput(1 + i, m_Atlases[i]);
    if (m_AtlasSegs[i])
    {
      this->SetNthInput(1 + n + i, m_AtlasSegs[i]);
    }
    else
    {
      this->SetNthInput(1 + n + i, m_AtlasCodes[i]);
    }
  }
}

template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();

  RegionType grown = this->GetOutput()->GetRequestedRegion();
  grown.PadByRadius(m_SearchRadius);
  grown.PadByRadius(m_PatchRadius);

  for (unsigned int i = 0; i < this->GetNumberOfIndexedInputs(); ++i)
  {
    // The label images may be images of codes.
    auto * input = dynamic_cast<ImageBase<InputImageDimension> *>(this->ProcessObject::GetInput(i));
    if (input == nullptr)
    {
      continue;
    }
    RegionType requested = grown;
    requested.Crop(input->GetLargestPossibleRegion());
    input->SetRequestedRegion(requested);
  }
}

template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::ComputeOffsetTable(const InputImageType * image,
                                                                                      const SizeType &       radius,
                                                                                      int **                 offset,
                                                                                      size_t &               nPatch,
                                                                                      int **                 manhattan)
{
  grenvo::ComputeNeighborhoodOffsets(image, radius, offset, nPatch, manhattan);
}

// The output region's lines and slices, the offset tables and buffers, and
// how the region is cut into blocks and parts: fixed for one run.
template <typename TInputImage, typename TOutputImage>
struct ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::Layout
{
  static constexpr unsigned int D = InputImageDimension;
  using TablePtr = std::unique_ptr<int[]>;

  OutputImageRegionType region;
  IndexType             start;
  SizeType              size;
  size_t                numberOfVoxels = 0;
  size_t                lineLength = 0;
  size_t                numberOfLines = 0;
  size_t                numberOfSlices = 0;
  size_t                sliceVoxels = 0;
  size_t                linesPerLayer = 1;
  float *               outBuffer = nullptr;

  unsigned int          numberOfAtlases = 0;
  size_t                nPatch = 0;
  size_t                nSearch = 0;
  size_t                searchRowLength = 0;
  size_t                searchRows = 0;
  size_t                largestDistance = 0;
  TablePtr              offPatchTarget;
  TablePtr              manhattan;
  std::vector<TablePtr> offPatchSeg;
  std::vector<TablePtr> offPatchAtlas;
  std::vector<TablePtr> offSearchAtlas;
  // Patch positions as index offsets, and as offsets in the output region's
  // buffer.
  std::vector<typename InputImageType::OffsetType> patchIndexOffsets;
  std::vector<OffsetValueType>                     offPatchOut;

  const float *              targetBuffer = nullptr;
  std::vector<const float *> atlasBuffers;
  std::vector<const float *> atlasEnds;
  // Each atlas's label image, as floats or as codes; for codes, each code's position among the run's labels.
  std::vector<grenvo::AtlasLabels>   segs;
  std::vector<const ImageBase<D> *>  segImages;
  std::vector<std::vector<uint32_t>> codePositions;

  // Every modality's images and tables, the first's (the fields above) included.
  struct Modality
  {
    const InputImageType *              target = nullptr;
    const float *                       targetBuffer = nullptr;
    const int *                         offPatchTarget = nullptr;
    std::vector<const InputImageType *> atlases;
    std::vector<const float *>          atlasBuffers;
    std::vector<const float *>          atlasEnds;
    std::vector<const int *>            offPatchAtlas;
    std::vector<const int *>            offSearchAtlas;
  };
  std::vector<Modality> modalities;
  std::vector<TablePtr> modalityTables; // the tables of the modalities beyond the first
  size_t                numberOfModalities = 1;
  // A voxel's normalised target patch and an atlas's normalised best patch: every modality's, one after the other.
  size_t voxelPatchLength = 0;
  // One weight per modality; with a weight other than 1 the normalised patches are scaled by its square root before
  // their distances are taken.
  std::vector<double> modalityWeights;
  std::vector<float>  patchScales;
  bool                weighted = false;

  // Each atlas's weight at every voxel of the output region; empty: not asked for.
  std::vector<float *> atlasWeightBuffers;

  // A worker searches up to this many neighbouring lines at a time. Lines
  // that follow each other in one slice see the same candidate rows shifted
  // by one along axis 1, so the shared sums are kept per candidate row of
  // such a group of lines: the window rows along axis 1 of its lines, for
  // each window layer beyond. The more lines share them, the fewer sums each
  // line forms: 12.25 rows of a 7 x 7 window's 49 for 8 lines, 8.3 for 32.
  static constexpr size_t maxLinesPerTake = 32;
  size_t                  sumRows = 0;
  // The shared-sums row of window row r for a group's first line; line j of
  // the group reads row r at that row plus j.
  std::vector<size_t> windowSumRow;

  unsigned int                        workers = 1;
  size_t                              voteParts = 1;
  size_t                              voteBands = 1;
  size_t                              slicesPerBlock = 1;
  size_t                              blockVoxels = 0;
  grenvo::OrderedBlockPipeline::Shape blocks;

  // The candidate rows of the search windows, and the rows of the sums that a
  // group of lines shares.
  void
  PlanSearchRows(const SizeType & searchRadius)
  {
    searchRowLength = 2 * searchRadius[0] + 1;
    searchRows = nSearch / searchRowLength;
    const size_t searchSpan1 = D > 1 ? 2 * searchRadius[1] + 1 : 1;
    const size_t searchLayers = searchRows / searchSpan1;
    const size_t sumRows1 = blocks.linesPerTake - 1 + searchSpan1;
    sumRows = sumRows1 * searchLayers;
    windowSumRow.resize(searchRows);
    for (size_t r = 0; r < searchRows; ++r)
    {
      windowSumRow[r] = r % searchSpan1 + sumRows1 * (r / searchSpan1);
    }
  }

  // Voxels are fused in blocks of whole slices: the voxels of a block in
  // parallel, their votes in voxel order, since the vote sums are
  // single-precision and their order matters. A block's results take about
  // 16 * n bytes per voxel; a few blocks of a fiftieth of the region each keep
  // them small beside the n images while leaving every worker enough lines.
  static size_t
  SlicesPerBlock(size_t regionVoxels, size_t voxelsPerSlice)
  {
    const size_t targetBlockVoxels = std::min<size_t>(size_t{ 1 } << 15, std::max<size_t>(2048, regionVoxels / 50));
    return std::max<size_t>(1, targetBlockVoxels / std::max<size_t>(1, voxelsPerSlice));
  }

  // Blocks whose results are held at once: the workers fuse up to this many
  // blocks ahead of the oldest block not yet voted, so that a take that runs
  // long, or a worker that the system holds up, stops the others seldom. Six
  // slots of 16-byte votes take the memory that four of 24 bytes took.
  static constexpr size_t ringSlots = 6;

  // The window of slices that the votes without posterior maps are kept in: a block, and the slices that its
  // voxels' patches reach on either side. No more: the slices a block opens take the storage of slices that the
  // block before it decided.
  static size_t
  WindowSlices(size_t slicesOfABlock, const SizeType & patchRadius)
  {
    return slicesOfABlock + 2 * patchRadius[D - 1];
  }

  void
  CutIntoBlocks(unsigned int numberOfWorkers)
  {
    slicesPerBlock = SlicesPerBlock(numberOfVoxels, sliceVoxels);
    blockVoxels = slicesPerBlock * sliceVoxels;
    workers = numberOfWorkers;
    // The votes of a block are added by up to eight threads at once, each
    // into the output rows of its own part (row r of every slice belongs to
    // part r mod parts), so that every accumulator still receives its votes
    // in voxel order.
    voteParts = std::min<size_t>(workers, 8);

    blocks.linesPerBlock = blockVoxels / std::max<size_t>(1, lineLength);
    blocks.numberOfBlocks = (numberOfSlices + slicesPerBlock - 1) / slicesPerBlock;
    blocks.numberOfLines = numberOfLines;
    // A worker takes a few neighbouring lines of a block at a time: their
    // search windows overlap almost wholly, so the atlas rows that one line
    // brings into the core's cache serve the next.
    blocks.linesPerTake = std::max<size_t>(1, std::min<size_t>(maxLinesPerTake, blocks.linesPerBlock / workers));
    blocks.numberOfParts = voteParts;
    blocks.ringSlots = ringSlots;
  }

  // The parts take the rows of a slice in bands: a voxel's patch reaches the rows of one band, or of two, so that
  // few parts look at each voxel's votes, and each part owns runs of neighbouring rows. The bands are at least a
  // patch high, two or more for each part where the slice has the rows, so that the fused voxels of a structure
  // that covers only some rows still spread over the parts.
  void
  BandRows(const SizeType & patchRadius)
  {
    const size_t rows = sliceVoxels / std::max<size_t>(1, lineLength);
    const size_t patchRows = D > 2 ? 2 * patchRadius[1] + 1 : 1;
    const size_t bandsPerPart = std::max<size_t>(1, rows / (voteParts * patchRows));
    voteBands = std::max<size_t>(1, std::min(rows, voteParts * bandsPerPart));
  }

  // Whether two lines of the output region lie in one slice: only those share the candidates' sums.
  bool
  SameLayer(size_t line, size_t other) const
  {
    return line / linesPerLayer == other / linesPerLayer;
  }

  // The index of the voxel at a linear position of the output region.
  IndexType
  IndexOfVoxel(size_t v) const
  {
    return grenvo::IndexOfVoxel<D>(start, size, v);
  }
};

// The label values found, ascending, each with the box of the voxels that
// carry it.
template <typename TInputImage, typename TOutputImage>
struct ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::Labels
{
  explicit Labels(std::map<InputImagePixelType, RegionType> labelBoxes)
    : boxes(std::move(labelBoxes))
    , index(ValuesOf(boxes))
  {
  }

  static std::vector<float>
  ValuesOf(const std::map<InputImagePixelType, RegionType> & boxes)
  {
    std::vector<float> values;
    for (const auto & entry : boxes)
    {
      values.push_back(entry.first);
    }
    return values;
  }

  const std::vector<float> &
  Values() const
  {
    return index.Labels();
  }

  std::map<InputImagePixelType, RegionType> boxes;
  grenvo::LabelIndex                        index;
};

// One worker's storage.
template <typename TInputImage, typename TOutputImage>
struct ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::Workspace
{
  Workspace(const Layout & layout, int dims)
    : lineSums(layout.numberOfModalities,
               grenvo::LinePatchSums(layout.sumRows, layout.lineLength, layout.searchRowLength / 2))
    , rowSums(layout.numberOfModalities * layout.searchRows)
    , rowSquares(layout.numberOfModalities * layout.searchRows)
    , lineFused(layout.blocks.linesPerTake * layout.lineLength)
    , lineFlat(layout.blocks.linesPerTake * layout.lineLength)
    , lineTargets(layout.blocks.linesPerTake * layout.lineLength * layout.voxelPatchLength)
    , lineBest(layout.blocks.linesPerTake * layout.lineLength * layout.numberOfAtlases * layout.numberOfModalities)
    , segCentres(layout.numberOfAtlases)
    , histogram(layout.largestDistance)
    , weighting(layout.numberOfAtlases, layout.voxelPatchLength, dims)
    , jointScratch(layout.numberOfModalities > 1 ? layout.numberOfModalities : 0,
                   layout.numberOfModalities > 1 ? layout.nSearch : 0)
    , windows(layout.numberOfModalities)
    , windowRows(layout.numberOfModalities)
    , lineStarts(layout.numberOfModalities)
    , weighedTarget(layout.weighted ? layout.voxelPatchLength : 0)
  {
  }

  // One per modality.
  std::vector<grenvo::LinePatchSums> lineSums;
  // Where the search rows of the current line find their candidates' sums:
  // searchRows entries per modality.
  std::vector<const float *> rowSums;
  std::vector<const float *> rowSquares;
  // Per voxel of the lines being fused: whether it is fused, whether its
  // target patch is flat (in every modality), its normalised target patch
  // (voxelPatchLength floats), and its best match in every atlas (one entry
  // per modality).
  std::vector<char>              lineFused;
  std::vector<char>              lineFlat;
  std::vector<float>             lineTargets;
  std::vector<grenvo::BestMatch> lineBest;
  std::vector<OffsetValueType>   segCentres;
  grenvo::SearchHistogram        histogram;
  grenvo::AtlasWeighting         weighting;
  // The search over several modalities: its scratch, and one window and its sums per modality.
  grenvo::JointMatchScratch          jointScratch;
  std::vector<grenvo::SearchWindow>  windows;
  std::vector<grenvo::WindowRowSums> windowRows;
  // Where the current line's first voxel lies in each modality's atlas image.
  std::vector<const float *> lineStarts;
  // The target patch scaled by the modalities' weights.
  std::vector<float> weighedTarget;
};

// The results of the voxels of one block: how many atlases vote at each
// voxel (-1: not fused) and their votes, numberOfAtlases entries a voxel.
template <typename TInputImage, typename TOutputImage>
struct ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::BlockResults
{
  std::vector<int>                     voteCount;
  std::unique_ptr<grenvo::AtlasVote[]> votes;
};

template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::GenerateData()
{
  Layout layout;
  this->MakeLayout(layout);
  const Labels labels(this->FindLabelBoxes());
  VoteStorage  storage;
  this->PlaceLabelCodes(layout, labels);
  this->MakeVoteStorage(layout, labels, storage);
  this->MakeExtraOutputs(layout, storage);
  // A mask that leaves out the whole region leaves nothing to search or vote: every voxel is 0, as the mask makes it.
  const bool nothingFused = this->MaskLeavesOutRegion(layout.region);
  // Each worker's scratch is made on a thread of the pool, beside the others'.
  std::vector<std::unique_ptr<Workspace>> workspaces(nothingFused ? 1 : layout.workers);
  this->GetMultiThreader()->ParallelizeArray(
    0,
    workspaces.size(),
    [&](SizeValueType w) { workspaces[w] = std::make_unique<Workspace>(layout, m_dims); },
    nullptr);

  if (nothingFused)
  {
    this->GetOutput()->FillBuffer(0.0f);
    if (m_Confidence)
    {
      m_Confidence->FillBuffer(0.0f);
    }
    this->UpdateProgress(1.0f);
  }
  else
  {
    this->SearchAndVote(layout, labels, storage, workspaces);
  }
  this->PrintHistogram(workspaces);

  this->Log("VOTING ");
  this->DecideLabels(layout, labels, storage);
  this->Log("VOTING finished");
  this->NormalisePosteriorMaps(storage);
  this->NormaliseFusedIntensities(layout, storage);
  this->ApplyMask(layout, storage);
  if (!m_RetainPosteriorMaps)
  {
    m_PosteriorMap.clear();
  }
}

template <typename TInputImage, typename TOutputImage>
bool
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::MaskLeavesOutRegion(const RegionType & region) const
{
  if (!m_Mask)
  {
    return false;
  }
  for (ImageRegionConstIterator<InputImageType> it(m_Mask, region); !it.IsAtEnd(); ++it)
  {
    if (it.Get() != 0.0f)
    {
      return false;
    }
  }
  return true;
}

template <typename TInputImage, typename TOutputImage>
unsigned int
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::NumberOfWorkers()
{
  // One worker per thread of the pool at most: a work unit beyond that would
  // only wait in the pool's queue until the lines run out.
  return std::max(1u, std::min(this->GetNumberOfWorkUnits(), this->GetMultiThreader()->GetMaximumNumberOfThreads()));
}

// Looked at by the workers between atlases and lines: a take of lines can
// take a while on a large case.
template <typename TInputImage, typename TOutputImage>
bool
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::Cancelled() const
{
  return m_CancelFlag != nullptr && m_CancelFlag->load(std::memory_order_relaxed);
}

template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::Log(const char * line) const
{
  if (m_LogStream != nullptr)
  {
    *m_LogStream << std::endl << line << std::endl;
  }
}

template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::MakeLayout(Layout & layout)
{
  constexpr unsigned int D = InputImageDimension;

  OutputImageType * output = this->GetOutput();
  layout.region = output->GetRequestedRegion();
  output->SetBufferedRegion(layout.region);
  output->Allocate();
  layout.outBuffer = output->GetBufferPointer();

  layout.size = layout.region.GetSize();
  layout.start = layout.region.GetIndex();
  layout.numberOfVoxels = layout.region.GetNumberOfPixels();
  layout.lineLength = layout.size[0];
  layout.numberOfSlices = layout.size[D - 1];
  layout.sliceVoxels = layout.numberOfSlices > 0 ? layout.numberOfVoxels / layout.numberOfSlices : 0;
  layout.numberOfLines = layout.lineLength > 0 ? layout.numberOfVoxels / layout.lineLength : 0;
  layout.linesPerLayer = D > 1 ? layout.size[1] : 1;

  const unsigned int n = static_cast<unsigned int>(m_AtlasSegs.size());
  layout.numberOfAtlases = n;
  auto makeTable = [this](const InputImageType * image, const SizeType & radius, size_t & count, int ** manhattan)
  {
    int * offsets = nullptr;
    this->ComputeOffsetTable(image, radius, &offsets, count, manhattan);
    return typename Layout::TablePtr(offsets);
  };
  layout.offPatchTarget = makeTable(m_Target, m_PatchRadius, layout.nPatch, nullptr);
  for (unsigned int i = 0; i < n; ++i)
  {
    int * manhattan = nullptr;
    if (m_AtlasSegs[i])
    {
      layout.offPatchSeg.push_back(makeTable(m_AtlasSegs[i], m_PatchRadius, layout.nPatch, nullptr));
    }
    else
    {
      int * offsets = nullptr;
      grenvo::ComputeNeighborhoodOffsets(m_AtlasCodes[i].GetPointer(), m_PatchRadius, &offsets, layout.nPatch, nullptr);
      layout.offPatchSeg.emplace_back(offsets);
    }
    layout.offPatchAtlas.push_back(makeTable(m_Atlases[i], m_PatchRadius, layout.nPatch, nullptr));
    layout.offSearchAtlas.push_back(makeTable(m_Atlases[i], m_SearchRadius, layout.nSearch, &manhattan));
    layout.manhattan.reset(manhattan);
  }
  // Every Manhattan distance the search window allows has its own bin.
  for (unsigned int d = 0; d < D; ++d)
  {
    layout.largestDistance += m_SearchRadius[d];
  }

  layout.patchIndexOffsets.resize(layout.nPatch);
  layout.offPatchOut.assign(layout.nPatch, 0);
  {
    using NIter =
      ConstNeighborhoodIterator<InputImageType, ZeroFluxNeumannBoundaryCondition<InputImageType, InputImageType>>;
    NIter itTarget(m_PatchRadius, m_Target, m_Target->GetRequestedRegion());
    for (size_t ni = 0; ni < layout.nPatch; ++ni)
    {
      layout.patchIndexOffsets[ni] = itTarget.GetOffset(ni);
      OffsetValueType stride = 1;
      for (unsigned int d = 0; d < D; ++d)
      {
        layout.offPatchOut[ni] += layout.patchIndexOffsets[ni][d] * stride;
        stride *= static_cast<OffsetValueType>(layout.size[d]);
      }
    }
  }

  layout.targetBuffer = m_Target->GetBufferPointer();
  for (unsigned int i = 0; i < n; ++i)
  {
    layout.atlasBuffers.push_back(m_Atlases[i]->GetBufferPointer());
    layout.atlasEnds.push_back(layout.atlasBuffers[i] + m_Atlases[i]->GetBufferedRegion().GetNumberOfPixels());
    grenvo::AtlasLabels seg;
    if (m_AtlasSegs[i])
    {
      seg.values = m_AtlasSegs[i]->GetBufferPointer();
      layout.segImages.push_back(m_AtlasSegs[i]);
    }
    else
    {
      seg.codes = m_AtlasCodes[i]->GetBufferPointer();
      seg.codeValues = m_CodeValues[i].data();
      layout.segImages.push_back(m_AtlasCodes[i]);
    }
    layout.segs.push_back(seg);
    if (layout.segImages.back()->GetBufferedRegion().GetNumberOfPixels() > grenvo::AtlasVote::MaxSegCentre)
    {
      itkExceptionMacro("label image " << i << " has more voxels than a vote can address");
    }
  }
  if (n > grenvo::AtlasVote::MaxAtlases)
  {
    itkExceptionMacro("more atlases than a vote can name: " << n);
  }

  this->MakeModalities(layout);
  layout.CutIntoBlocks(this->NumberOfWorkers());
  layout.BandRows(m_PatchRadius);
  layout.PlanSearchRows(m_SearchRadius);
}

// The modalities' images and tables, the first's from the layout's own, and their weights.
template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::MakeModalities(Layout & layout)
{
  const unsigned int n = layout.numberOfAtlases;
  const size_t       M = 1 + m_ModalityTargets.size();
  if (!m_ModalityWeights.empty() && m_ModalityWeights.size() != M)
  {
    itkExceptionMacro("" << m_ModalityWeights.size() << " modality weights for " << M << " modalities");
  }
  layout.numberOfModalities = M;
  layout.voxelPatchLength = M * layout.nPatch;
  layout.modalityWeights = m_ModalityWeights.empty() ? std::vector<double>(M, 1.0) : m_ModalityWeights;
  for (const double w : layout.modalityWeights)
  {
    layout.patchScales.push_back(static_cast<float>(std::sqrt(w)));
    layout.weighted = layout.weighted || w != 1.0;
  }

  typename Layout::Modality first;
  first.target = m_Target;
  first.targetBuffer = layout.targetBuffer;
  first.offPatchTarget = layout.offPatchTarget.get();
  for (unsigned int i = 0; i < n; ++i)
  {
    first.atlases.push_back(m_Atlases[i]);
    first.atlasBuffers.push_back(layout.atlasBuffers[i]);
    first.atlasEnds.push_back(layout.atlasEnds[i]);
    first.offPatchAtlas.push_back(layout.offPatchAtlas[i].get());
    first.offSearchAtlas.push_back(layout.offSearchAtlas[i].get());
  }
  layout.modalities.push_back(std::move(first));

  auto table = [this, &layout](const InputImageType * image, const SizeType & radius)
  {
    int *  offsets = nullptr;
    size_t count = 0;
    this->ComputeOffsetTable(image, radius, &offsets, count, nullptr);
    layout.modalityTables.emplace_back(offsets);
    return layout.modalityTables.back().get();
  };
  for (size_t m = 1; m < M; ++m)
  {
    const InputImageList & atlases = m_ModalityAtlases[m - 1];
    if (atlases.size() != n)
    {
      itkExceptionMacro("modality " << m << " has " << atlases.size() << " atlas images for " << n << " atlases");
    }
    typename Layout::Modality modality;
    modality.target = m_ModalityTargets[m - 1];
    modality.targetBuffer = modality.target->GetBufferPointer();
    modality.offPatchTarget = table(modality.target, m_PatchRadius);
    for (unsigned int i = 0; i < n; ++i)
    {
      const InputImageType * atlas = atlases[i];
      modality.atlases.push_back(atlas);
      modality.atlasBuffers.push_back(atlas->GetBufferPointer());
      modality.atlasEnds.push_back(atlas->GetBufferPointer() + atlas->GetBufferedRegion().GetNumberOfPixels());
      modality.offPatchAtlas.push_back(table(atlas, m_PatchRadius));
      modality.offSearchAtlas.push_back(table(atlas, m_SearchRadius));
    }
    layout.modalities.push_back(std::move(modality));
  }
}

// Each code's position among the run's labels, for the atlases whose labels are given as codes.
template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::PlaceLabelCodes(Layout &       layout,
                                                                                   const Labels & labels) const
{
  layout.codePositions.resize(layout.numberOfAtlases);
  for (unsigned int i = 0; i < layout.numberOfAtlases; ++i)
  {
    if (m_AtlasSegs[i])
    {
      continue;
    }
    for (const float value : m_CodeValues[i])
    {
      layout.codePositions[i].push_back(static_cast<uint32_t>(labels.index(value)));
    }
    layout.segs[i].positions = layout.codePositions[i].data();
  }
}

template <typename TInputImage, typename TOutputImage>
auto
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::FindLabelBoxes() const
  -> std::map<InputImagePixelType, RegionType>
{
  if (m_HasLabelBoxes)
  {
    return m_LabelBoxes;
  }
  // The atlases are scanned in parallel and their boxes merged in atlas
  // order.
  const size_t                                           n = m_AtlasSegs.size();
  std::vector<std::map<InputImagePixelType, RegionType>> atlasLabelBoxes(n);
  std::vector<char>                                      usable(n, 0);
  this->GetMultiThreader()->ParallelizeArray(
    0,
    n,
    [&](SizeValueType i)
    {
      if (!m_AtlasSegs[i])
      {
        grenvo::AddCodedLabelBoxes(
          m_AtlasCodes[i].GetPointer(), m_CodeValues[i], m_AtlasCodes[i]->GetRequestedRegion(), atlasLabelBoxes[i]);
        usable[i] = true;
        return;
      }
      usable[i] =
        grenvo::AddLabelBoxes(m_AtlasSegs[i].GetPointer(), m_AtlasSegs[i]->GetRequestedRegion(), atlasLabelBoxes[i]);
    },
    nullptr);
  std::map<InputImagePixelType, RegionType> labelBoxes;
  for (size_t i = 0; i < n; ++i)
  {
    if (!usable[i])
    {
      itkExceptionMacro("label image " << i << " holds a label value that is not a number");
    }
    grenvo::MergeLabelBoxes(labelBoxes, atlasLabelBoxes[i]);
  }
  return labelBoxes;
}

template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::MakeVoteStorage(const Layout & layout,
                                                                                   const Labels & labels,
                                                                                   VoteStorage &  storage)
{
  constexpr unsigned int D = InputImageDimension;
  const RegionType &     outRegion = layout.region;

  // A label read at a best match lies at most the search radius from the
  // voxel that receives its vote, so each posterior map is kept only over its
  // label's box grown by the search radius, within the output region.
  // The maps are zeroed together, on the pool's threads.
  std::vector<PosteriorImageType *> unzeroed;
  auto                              newMap = [this, &unzeroed](const RegionType & region)
  {
    PosteriorImagePtr map = this->NewImage(region);
    unzeroed.push_back(map.GetPointer());
    return map;
  };
  m_PosteriorMap.clear();
  if (m_RetainPosteriorMaps)
  {
    for (const auto & entry : labels.boxes)
    {
      const RegionType  box = PosteriorBox(entry.second, m_SearchRadius, outRegion);
      PosteriorImagePtr map = newMap(box);
      m_PosteriorMap[entry.first] = map;
      storage.posteriorBuffers.push_back(map->GetBufferPointer());
      storage.posteriorImages.push_back(map);
      storage.posteriorBoxes.push_back(box);

      typename VoteStorage::BoxLayout boxLayout;
      OffsetValueType                 stride = 1;
      boxLayout.start = box.GetIndex();
      for (unsigned int d = 0; d < D; ++d)
      {
        boxLayout.stride[d] = stride;
        stride *= static_cast<OffsetValueType>(box.GetSize(d));
      }
      storage.posteriorLayouts.push_back(boxLayout);
    }
    storage.countermap = newMap(outRegion);
    storage.counterBuffer = storage.countermap->GetBufferPointer();
  }

  m_Confidence = nullptr;
  if (m_ComputeConfidence)
  {
    m_Confidence = newMap(outRegion);
    storage.confidenceBuffer = m_Confidence->GetBufferPointer();
  }
  this->ZeroImages(unzeroed);

  storage.geometry.region = layout.region;
  storage.geometry.lineLength = layout.lineLength;
  storage.geometry.sliceVoxels = layout.sliceVoxels;
  storage.geometry.voteParts = layout.voteParts;
  storage.geometry.voteBands = layout.voteBands;
  storage.geometry.patchIndexOffsets = &layout.patchIndexOffsets;
  storage.geometry.offPatchOut = &layout.offPatchOut;
  storage.patchReach = m_PatchRadius[D - 1];
  storage.DealPatchElements();
  if (!m_RetainPosteriorMaps)
  {
    const size_t windowSlices = Layout::WindowSlices(layout.slicesPerBlock, m_PatchRadius);
    storage.sliding.reset(new grenvo::SlidingLabelVotes(labels.index.Size(),
                                                        layout.lineLength,
                                                        layout.sliceVoxels,
                                                        layout.numberOfSlices,
                                                        windowSlices,
                                                        layout.voteParts,
                                                        layout.voteBands,
                                                        SlidingExtents(labels.boxes, m_SearchRadius, outRegion)));
    for (size_t l = 0; l < labels.index.Size(); ++l)
    {
      storage.slidingVotes.push_back(storage.sliding->Votes(l));
    }
  }
}

// The fused intensities with the total weight they are divided by, and the atlas weight images, when asked for.
template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::MakeExtraOutputs(Layout &      layout,
                                                                                    VoteStorage & storage)
{
  m_FusedIntensities.clear();
  m_AtlasWeights.clear();
  if (m_ComputeFusedIntensities)
  {
    for (const typename Layout::Modality & modality : layout.modalities)
    {
      m_FusedIntensities.push_back(this->NewZeroImage(layout.region));
      typename VoteStorage::IntensityVotes votes;
      votes.atlasBuffers = modality.atlasBuffers;
      votes.offPatch = modality.offPatchAtlas;
      votes.sums = m_FusedIntensities.back()->GetBufferPointer();
      storage.intensities.push_back(std::move(votes));
    }
    if (!storage.countermap)
    {
      storage.countermap = this->NewZeroImage(layout.region);
      storage.counterBuffer = storage.countermap->GetBufferPointer();
      storage.intensitiesAddTotal = true;
    }
  }
  if (m_RetainAtlasWeights)
  {
    for (unsigned int i = 0; i < layout.numberOfAtlases; ++i)
    {
      m_AtlasWeights.push_back(this->NewZeroImage(layout.region));
      layout.atlasWeightBuffers.push_back(m_AtlasWeights.back()->GetBufferPointer());
    }
  }
}

// An image over `region`, on the target's largest possible region, its values not set.
template <typename TInputImage, typename TOutputImage>
auto
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::NewImage(const RegionType & region) const
  -> PosteriorImagePtr
{
  PosteriorImagePtr image = PosteriorImageType::New();
  image->SetLargestPossibleRegion(m_Target->GetLargestPossibleRegion());
  image->SetRequestedRegion(region);
  image->SetBufferedRegion(region);
  image->Allocate();
  return image;
}

// NewImage of zeros.
template <typename TInputImage, typename TOutputImage>
auto
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::NewZeroImage(const RegionType & region) const
  -> PosteriorImagePtr
{
  PosteriorImagePtr image = this->NewImage(region);
  image->FillBuffer(0.0f);
  return image;
}

// Zeroes the images in pieces of a quarter of a megabyte on the pool's threads: a single thread would spend most of
// the time faulting in their pages.
template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::ZeroImages(
  const std::vector<PosteriorImageType *> & images)
{
  constexpr size_t    pieceValues = size_t{ 1 } << 16;
  std::vector<size_t> pieces;
  for (const PosteriorImageType * image : images)
  {
    pieces.push_back((image->GetBufferedRegion().GetNumberOfPixels() + pieceValues - 1) / pieceValues);
  }
  grenvo::ParallelizePieces(this->GetMultiThreader(),
                            pieces,
                            [&](size_t i, size_t piece)
                            {
                              const size_t values = images[i]->GetBufferedRegion().GetNumberOfPixels();
                              const size_t first = piece * pieceValues;
                              std::fill_n(
                                images[i]->GetBufferPointer() + first, std::min(pieceValues, values - first), 0.0f);
                            });
}

template <typename TInputImage, typename TOutputImage>
auto
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::PosteriorBox(RegionType         labelBox,
                                                                                const SizeType &   searchRadius,
                                                                                const RegionType & outRegion)
  -> RegionType
{
  labelBox.PadByRadius(searchRadius);
  if (!labelBox.Crop(outRegion))
  {
    labelBox = RegionType(outRegion.GetIndex(), SizeType::Filled(0));
  }
  return labelBox;
}

// Where each label's votes can arrive within a slice of the output region: the slice's part of its box grown by the
// search radius (PosteriorBox). In 3-D the box's rows and columns; in 2-D, where a slice is one row, its columns.
template <typename TInputImage, typename TOutputImage>
auto
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::SlidingExtents(
  const std::map<InputImagePixelType, RegionType> & labelBoxes,
  const SizeType &                                  searchRadius,
  const RegionType &                                outRegion) -> std::vector<grenvo::SlidingLabelVotes::Extent>
{
  constexpr unsigned int D = InputImageDimension;
  size_t                 rowsPerSlice = 1;
  for (unsigned int d = 1; d + 1 < D; ++d)
  {
    rowsPerSlice *= outRegion.GetSize(d);
  }
  std::vector<grenvo::SlidingLabelVotes::Extent> extents;
  for (const auto & entry : labelBoxes)
  {
    const RegionType                  box = PosteriorBox(entry.second, searchRadius, outRegion);
    grenvo::SlidingLabelVotes::Extent extent;
    if (box.GetNumberOfPixels() > 0)
    {
      extent.firstX = static_cast<size_t>(box.GetIndex(0) - outRegion.GetIndex(0));
      extent.endX = extent.firstX + box.GetSize(0);
      extent.endRow = rowsPerSlice;
      if (D == 3)
      {
        extent.firstRow = static_cast<size_t>(box.GetIndex(1) - outRegion.GetIndex(1));
        extent.endRow = extent.firstRow + box.GetSize(1);
      }
    }
    extents.push_back(extent);
  }
  return extents;
}

template <typename TInputImage, typename TOutputImage>
double
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::EstimateRunMemory(
  const RegionType &                                region,
  const std::map<InputImagePixelType, RegionType> & labelBoxes,
  const SizeType &                                  patchRadius,
  const SizeType &                                  searchRadius,
  size_t                                            numberOfAtlases,
  unsigned int                                      workers,
  bool                                              retainPosteriorMaps,
  size_t                                            numberOfModalities,
  bool                                              fusedIntensities,
  bool                                              atlasWeightImages)
{
  constexpr unsigned int D = InputImageDimension;
  const double           floatBytes = sizeof(float);
  const size_t           voxels = region.GetNumberOfPixels();
  const size_t           slices = region.GetSize(D - 1);
  const size_t           sliceVoxels = slices > 0 ? voxels / slices : 0;
  const size_t           lineLength = region.GetSize(0);
  size_t                 nPatch = 1;
  size_t                 nSearch = 1;
  for (unsigned int d = 0; d < D; ++d)
  {
    nPatch *= 2 * patchRadius[d] + 1;
    nSearch *= 2 * searchRadius[d] + 1;
  }
  const size_t slicesPerBlock = Layout::SlicesPerBlock(voxels, sliceVoxels);

  double bytes = static_cast<double>(voxels) * floatBytes;
  if (retainPosteriorMaps)
  {
    for (const auto & entry : labelBoxes)
    {
      bytes += static_cast<double>(PosteriorBox(entry.second, searchRadius, region).GetNumberOfPixels()) * floatBytes;
    }
    bytes += static_cast<double>(voxels) * floatBytes;
  }
  else
  {
    bytes += grenvo::SlidingLabelVotes::StorageBytes(
      SlidingExtents(labelBoxes, searchRadius, region), slices, Layout::WindowSlices(slicesPerBlock, patchRadius));
  }
  const double modalities = static_cast<double>(std::max<size_t>(1, numberOfModalities));
  if (fusedIntensities)
  {
    bytes += (modalities + (retainPosteriorMaps ? 0.0 : 1.0)) * static_cast<double>(voxels) * floatBytes;
  }
  if (atlasWeightImages)
  {
    bytes += static_cast<double>(numberOfAtlases) * static_cast<double>(voxels) * floatBytes;
  }
  const double atlases = static_cast<double>(std::max<size_t>(1, numberOfAtlases));
  bytes += static_cast<double>(Layout::ringSlots * slicesPerBlock * sliceVoxels) *
           (sizeof(int) + atlases * sizeof(grenvo::AtlasVote));
  const double lineVoxels = static_cast<double>(Layout::maxLinesPerTake * lineLength);
  // Several modalities: each one's target patches, best matches and candidates' sums, and the scores' scratch.
  const double jointScratch = numberOfModalities > 1 ? (2.0 * modalities + 4.0) * static_cast<double>(nSearch) : 0.0;
  bytes += std::max(1u, workers) *
           (lineVoxels * modalities * (static_cast<double>(nPatch) * floatBytes + atlases * sizeof(grenvo::BestMatch)) +
            (4.0 * static_cast<double>(nSearch) + jointScratch) * floatBytes);
  return bytes;
}

template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::SearchAndVote(
  const Layout &                                  layout,
  const Labels &                                  labels,
  VoteStorage &                                   storage,
  const std::vector<std::unique_ptr<Workspace>> & workspaces)
{
  const size_t              n = std::max(1u, layout.numberOfAtlases);
  const size_t              slots = layout.blocks.ringSlots;
  std::vector<BlockResults> ring(slots);
  for (BlockResults & block : ring)
  {
    block.voteCount.resize(layout.blockVoxels);
    // Written before they are read; left untouched where nothing is fused.
    block.votes.reset(new grenvo::AtlasVote[layout.blockVoxels * n]);
  }
  grenvo::OrderedBlockPipeline pipeline(
    layout.blocks,
    [&](size_t worker, size_t block, size_t firstLine, size_t endLine)
    { this->FuseLines(layout, block, firstLine, endLine, *workspaces[worker], ring[block % slots]); },
    [&](size_t block, size_t part) { this->VoteBlock(layout, labels, storage, block, ring[block % slots], part); });
  if (!pipeline.Run(this->GetMultiThreader(), layout.workers, m_CancelFlag))
  {
    m_PosteriorMap.clear();
    m_FusedIntensities.clear();
    m_AtlasWeights.clear();
    throw ProcessAborted(__FILE__, __LINE__);
  }
}

template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::FuseLines(const Layout & layout,
                                                                             size_t         block,
                                                                             size_t         firstLine,
                                                                             size_t         endLine,
                                                                             Workspace &    ws,
                                                                             BlockResults & results) const
{
  const size_t n = layout.numberOfAtlases;
  const size_t blockFirst = block * layout.blockVoxels;
  this->SearchLines(layout, firstLine, endLine - firstLine, ws);
  for (size_t line = firstLine; line < endLine && !this->Cancelled(); ++line)
  {
    const size_t first = line * layout.lineLength;
    IndexType    x = layout.IndexOfVoxel(first);
    for (size_t t = 0; t < layout.lineLength; ++t, ++x[0])
    {
      const size_t slot = first + t - blockFirst;
      results.voteCount[slot] = this->FuseVoxel(
        layout, x, first + t, (line - firstLine) * layout.lineLength + t, ws, results.votes.get() + slot * n);
    }
  }
}

// The searches of a few neighbouring lines run atlas by atlas over their
// voxels: the atlas rows that one voxel's window brings into the cache serve
// its neighbours', and the candidates' sums are formed once for the lines.
// The voxel at position t of line j of the take has slot j * lineLength + t.
template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::SearchLines(const Layout & layout,
                                                                               size_t         firstLine,
                                                                               size_t         count,
                                                                               Workspace &    ws) const
{
  this->NormaliseTargets(layout, firstLine, count, ws);
  for (unsigned int i = 0; i < layout.numberOfAtlases && !this->Cancelled(); ++i)
  {
    if (layout.numberOfModalities == 1)
    {
      this->SearchAtlas(layout, i, firstLine, count, ws);
    }
    else
    {
      this->SearchAtlasJointly(layout, i, firstLine, count, ws);
    }
  }
}

// Which voxels of the lines are fused (inside the mask and labelled non-zero
// by some atlas), and their normalised target patches, each modality's
// normalised on its own.
template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::NormaliseTargets(const Layout & layout,
                                                                                    size_t         firstLine,
                                                                                    size_t         count,
                                                                                    Workspace &    ws) const
{
  const size_t nPatch = layout.nPatch;
  for (size_t j = 0; j < count; ++j)
  {
    IndexType x = layout.IndexOfVoxel((firstLine + j) * layout.lineLength);
    for (size_t t = 0; t < layout.lineLength; ++t, ++x[0])
    {
      const size_t s = j * layout.lineLength + t;
      const bool   fused = !m_Mask || m_Mask->GetPixel(x) != 0.0f;
      bool         labelled = false;
      for (unsigned int i = 0; i < layout.numberOfAtlases && fused && !labelled; ++i)
      {
        labelled = layout.segs[i].NonZero(layout.segImages[i]->ComputeOffset(x));
      }
      ws.lineFused[s] = fused && labelled;
      if (!ws.lineFused[s])
      {
        continue;
      }
      float * normTarget = ws.lineTargets.data() + s * layout.voxelPatchLength;
      for (const typename Layout::Modality & modality : layout.modalities)
      {
        const float * pTargetCurrent = modality.targetBuffer + modality.target->ComputeOffset(x);
        float         mu = 0.0f;
        float         sigma = 0.0f;
        grenvo::PatchStats(pTargetCurrent, nPatch, modality.offPatchTarget, mu, sigma);
        grenvo::NormalisePatch(pTargetCurrent, nPatch, modality.offPatchTarget, mu, sigma, normTarget);
        normTarget += nPatch;
      }
      ws.lineFlat[s] =
        grenvo::IsFlatPatch(ws.lineTargets.data() + s * layout.voxelPatchLength, layout.voxelPatchLength);
    }
  }
}

// The best match in atlas i of every fused voxel of the lines.
template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::SearchAtlas(const Layout & layout,
                                                                               unsigned int   i,
                                                                               size_t         firstLine,
                                                                               size_t         count,
                                                                               Workspace &    ws) const
{
  const size_t  nPatch = layout.nPatch;
  const size_t  nSearch = layout.nSearch;
  const size_t  searchRowLength = layout.searchRowLength;
  const int *   offPatch = layout.offPatchAtlas[i].get();
  const int *   offSearch = layout.offSearchAtlas[i].get();
  const float * atlasBuffer = layout.atlasBuffers[i];
  size_t        groupFirst = 0;
  for (size_t j = 0; j < count; ++j)
  {
    if (j == 0 || !layout.SameLayer(firstLine + j, firstLine + groupFirst))
    {
      groupFirst = j;
      ws.lineSums[0].StartLine();
    }
    const size_t  shift = j - groupFirst;
    const float * pAtlasFirst =
      atlasBuffer + m_Atlases[i]->ComputeOffset(layout.IndexOfVoxel((firstLine + j) * layout.lineLength));
    for (size_t r = 0; r < layout.searchRows; ++r)
    {
      ws.rowSums[r] = ws.lineSums[0].Sums(layout.windowSumRow[r] + shift);
      ws.rowSquares[r] = ws.lineSums[0].Squares(layout.windowSumRow[r] + shift);
    }
    grenvo::ReadySumBlocks ready;
    for (size_t t = 0; t < layout.lineLength; ++t)
    {
      const size_t s = j * layout.lineLength + t;
      if (!ws.lineFused[s])
      {
        continue;
      }
      const grenvo::SearchWindow window{ pAtlasFirst + t, ws.lineTargets.data() + s * nPatch,
                                         nPatch,          offPatch,
                                         offSearch,       nSearch,
                                         searchRowLength, layout.atlasEnds[i] };
      grenvo::BestMatch &        best = ws.lineBest[s * layout.numberOfAtlases + i];
      if (ws.lineFlat[s])
      {
        best = grenvo::CentreMatch(window.atlasCentre, window.normTarget, nPatch, offPatch, offSearch, nSearch);
        continue;
      }
      // The candidates' sums are read in place from the shared sums.
      if (ready.NeedPreparing(t, searchRowLength))
      {
        for (size_t r = 0; r < layout.searchRows; ++r)
        {
          const float * rowBase = pAtlasFirst + offSearch[r * searchRowLength];
          ws.lineSums[0].Prepare(layout.windowSumRow[r] + shift, t, searchRowLength, rowBase, offPatch, nPatch);
        }
      }
      best = grenvo::FindBestMatchFromRowSums(window, { ws.rowSums.data(), ws.rowSquares.data(), t });
    }
  }
}

// SearchAtlas over several modalities: each modality's candidates' sums are shared by the lines as one modality's
// are, and a voxel's best match is the position of the lowest weighted sum of the modalities' scores.
template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::SearchAtlasJointly(const Layout & layout,
                                                                                      unsigned int   i,
                                                                                      size_t         firstLine,
                                                                                      size_t         count,
                                                                                      Workspace &    ws) const
{
  const size_t M = layout.numberOfModalities;
  const size_t nPatch = layout.nPatch;
  const size_t rowLength = layout.searchRowLength;
  size_t       groupFirst = 0;
  for (size_t j = 0; j < count; ++j)
  {
    if (j == 0 || !layout.SameLayer(firstLine + j, firstLine + groupFirst))
    {
      groupFirst = j;
      for (grenvo::LinePatchSums & sums : ws.lineSums)
      {
        sums.StartLine();
      }
    }
    const size_t shift = j - groupFirst;
    this->StartJointLine(layout, i, firstLine + j, shift, ws);
    grenvo::ReadySumBlocks ready;
    for (size_t t = 0; t < layout.lineLength; ++t)
    {
      const size_t s = j * layout.lineLength + t;
      if (!ws.lineFused[s])
      {
        continue;
      }
      grenvo::BestMatch * best = &ws.lineBest[(s * layout.numberOfAtlases + i) * M];
      for (size_t m = 0; m < M; ++m)
      {
        ws.windows[m].atlasCentre = ws.lineStarts[m] + t;
        ws.windows[m].normTarget = ws.lineTargets.data() + s * layout.voxelPatchLength + m * nPatch;
        ws.windowRows[m].column = t;
      }
      if (ws.lineFlat[s])
      {
        for (size_t m = 0; m < M; ++m)
        {
          const grenvo::SearchWindow & w = ws.windows[m];
          best[m] = grenvo::CentreMatch(w.atlasCentre, w.normTarget, nPatch, w.offPatch, w.offSearch, w.nSearch);
        }
        continue;
      }
      if (ready.NeedPreparing(t, rowLength))
      {
        for (size_t m = 0; m < M; ++m)
        {
          for (size_t r = 0; r < layout.searchRows; ++r)
          {
            const float * rowBase = ws.lineStarts[m] + ws.windows[m].offSearch[r * rowLength];
            ws.lineSums[m].Prepare(
              layout.windowSumRow[r] + shift, t, rowLength, rowBase, ws.windows[m].offPatch, nPatch);
          }
        }
      }
      grenvo::FindJointBestMatch(
        ws.windows.data(), ws.windowRows.data(), layout.modalityWeights.data(), M, ws.jointScratch, best);
    }
  }
}

// Points every modality's window and its rows of sums at the start of a line, the one at `shift` in its group of
// lines.
template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::StartJointLine(const Layout & layout,
                                                                                  unsigned int   i,
                                                                                  size_t         line,
                                                                                  size_t         shift,
                                                                                  Workspace &    ws) const
{
  const IndexType lineStart = layout.IndexOfVoxel(line * layout.lineLength);
  const size_t    rows = layout.searchRows;
  for (size_t m = 0; m < layout.numberOfModalities; ++m)
  {
    const typename Layout::Modality & modality = layout.modalities[m];
    ws.lineStarts[m] = modality.atlasBuffers[i] + modality.atlases[i]->ComputeOffset(lineStart);
    ws.windows[m] = grenvo::SearchWindow{
      ws.lineStarts[m],           nullptr,        layout.nPatch,          modality.offPatchAtlas[i],
      modality.offSearchAtlas[i], layout.nSearch, layout.searchRowLength, modality.atlasEnds[i]
    };
    for (size_t r = 0; r < rows; ++r)
    {
      ws.rowSums[m * rows + r] = ws.lineSums[m].Sums(layout.windowSumRow[r] + shift);
      ws.rowSquares[m * rows + r] = ws.lineSums[m].Squares(layout.windowSumRow[r] + shift);
    }
    ws.windowRows[m] = { ws.rowSums.data() + m * rows, ws.rowSquares.data() + m * rows, 0 };
  }
}

// The rest of the fusion of the voxel in slot t of the lines that SearchLines
// has searched (voxel v of the output region): its votes, or -1 when it is
// not fused.
template <typename TInputImage, typename TOutputImage>
int
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::FuseVoxel(const Layout &      layout,
                                                                             const IndexType &   x,
                                                                             size_t              v,
                                                                             size_t              t,
                                                                             Workspace &         ws,
                                                                             grenvo::AtlasVote * votes) const
{
  if (!ws.lineFused[t])
  {
    return -1;
  }
  this->NormaliseBestPatches(layout, x, t, ws);
  const double * weights = ws.weighting.Weigh(this->WeighedTarget(layout, t, ws), m_K);
  for (size_t i = 0; i < layout.atlasWeightBuffers.size(); ++i)
  {
    layout.atlasWeightBuffers[i][v] = static_cast<float>(weights[i]);
  }
  int count = 0;
  for (unsigned int i = 0; i < layout.numberOfAtlases; ++i)
  {
    if (weights[i] > 0.001)
    {
      votes[count++] = grenvo::AtlasVote{ i, weights[i], ws.segCentres[i] };
    }
  }
  return count;
}

// The normalised target patch of the voxel in slot t as the distances take it: scaled by the square roots of the
// modalities' weights where they are not all 1.
template <typename TInputImage, typename TOutputImage>
const float *
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::WeighedTarget(const Layout & layout,
                                                                                 size_t         t,
                                                                                 Workspace &    ws) const
{
  const float * target = ws.lineTargets.data() + t * layout.voxelPatchLength;
  if (!layout.weighted)
  {
    return target;
  }
  for (size_t e = 0; e < layout.voxelPatchLength; ++e)
  {
    ws.weighedTarget[e] = target[e] * layout.patchScales[e / layout.nPatch];
  }
  return ws.weighedTarget.data();
}

// Normalises the best patch of every atlas for the voxel in slot t (each
// modality's on its own), keeps where its label patch lies and counts its
// distance from the voxel.
template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::NormaliseBestPatches(const Layout &    layout,
                                                                                        const IndexType & x,
                                                                                        size_t            t,
                                                                                        Workspace &       ws) const
{
  const size_t n = layout.numberOfAtlases;
  const size_t M = layout.numberOfModalities;
  for (unsigned int i = 0; i < n; ++i)
  {
    const grenvo::BestMatch * best = &ws.lineBest[(t * n + i) * M];
    ws.histogram.Count(layout.manhattan[best[0].k]);
    float * patch = ws.weighting.AtlasPatch(i);
    for (size_t m = 0; m < M; ++m, patch += layout.nPatch)
    {
      const typename Layout::Modality & modality = layout.modalities[m];
      const float * pAtlasCurrent = modality.atlasBuffers[i] + modality.atlases[i]->ComputeOffset(x);
      const float * bestMatchPtr = pAtlasCurrent + modality.offSearchAtlas[i][best[m].k];
      grenvo::NormaliseBestPatch(
        bestMatchPtr, layout.nPatch, modality.offPatchAtlas[i], best[m].sum, best[m].ssq, patch);
      if (layout.weighted)
      {
        std::transform(
          patch, patch + layout.nPatch, patch, [scale = layout.patchScales[m]](float value) { return value * scale; });
      }
      if (m == 0)
      {
        ws.segCentres[i] = bestMatchPtr - modality.atlasBuffers[i];
      }
    }
  }
}

// Adds the votes of the voxels of one block to the rows of one part, in voxel
// order.
template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::VoteBlock(const Layout &       layout,
                                                                             const Labels &       labels,
                                                                             VoteStorage &        storage,
                                                                             size_t               block,
                                                                             const BlockResults & results,
                                                                             size_t               part)
{
  const size_t                                   n = layout.numberOfAtlases;
  const size_t                                   nSlices = layout.numberOfSlices;
  const size_t                                   firstSlice = block * layout.slicesPerBlock;
  const size_t                                   endSlice = std::min(nSlices, firstSlice + layout.slicesPerBlock);
  grenvo::SlidingLabelVotes * const              sliding = storage.sliding.get();
  std::vector<typename VoteStorage::PatchTarget> targets;
  targets.reserve(layout.nPatch);
  if (sliding)
  {
    sliding->OpenUpTo(endSlice + storage.patchReach, part);
  }
  const size_t firstVoxel = firstSlice * layout.sliceVoxels;
  const size_t endVoxel = endSlice * layout.sliceVoxels;
  for (size_t v = firstVoxel; v < endVoxel; ++v)
  {
    const size_t slot = v - firstVoxel;
    const int    nVotes = results.voteCount[slot];
    if (nVotes < 0)
    {
      continue;
    }
    storage.FindTargets(v, part, m_PatchRadius, targets);
    if (!targets.empty())
    {
      storage.AddVotes(layout.segs, layout.offPatchSeg, labels.index, results.votes.get() + slot * n, nVotes, targets);
      if (!storage.intensities.empty())
      {
        storage.AddIntensityVotes(results.votes.get() + slot * n, nVotes, targets);
      }
    }
    if (part == 0)
    {
      ++storage.votedVoxels;
      if (storage.votedVoxels % 1000 == 0 && m_LogStream != nullptr)
      {
        *m_LogStream << "." << std::flush;
      }
    }
  }
  if (sliding)
  {
    sliding->DecideUpTo(endSlice >= nSlices ? nSlices : endSlice - std::min(endSlice, storage.patchReach),
                        part,
                        labels.Values(),
                        layout.outBuffer,
                        storage.confidenceBuffer);
  }
  if (part == 0)
  {
    this->UpdateProgress(static_cast<float>(endSlice) / static_cast<float>(nSlices));
  }
}

template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::PrintHistogram(
  const std::vector<std::unique_ptr<Workspace>> & workspaces) const
{
  if (workspaces.empty() || m_LogStream == nullptr)
  {
    return;
  }
  grenvo::SearchHistogram histogram = workspaces.front()->histogram;
  for (size_t w = 1; w < workspaces.size(); ++w)
  {
    histogram.Add(workspaces[w]->histogram);
  }
  histogram.Print(*m_LogStream);
}

// A voxel's label and posteriors depend on its own sums only: slices are
// decided and normalised in parallel.
template <typename TInputImage, typename TOutputImage>
auto
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::SliceOf(RegionType region, SizeValueType slice)
  -> RegionType
{
  constexpr unsigned int D = InputImageDimension;
  region.SetIndex(D - 1, region.GetIndex(D - 1) + static_cast<IndexValueType>(slice));
  region.SetSize(D - 1, 1);
  return region;
}

// With posterior maps, each voxel takes the label of its largest posterior;
// the sliding window has decided the others while voting.
template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::DecideLabels(const Layout &      layout,
                                                                                const Labels &      labels,
                                                                                const VoteStorage & storage)
{
  if (storage.sliding)
  {
    return;
  }
  this->GetMultiThreader()->ParallelizeArray(
    0,
    layout.numberOfSlices,
    [&](SizeValueType slice)
    {
      ImageRegionConstIteratorWithIndex<OutputImageType> it(this->GetOutput(), SliceOf(layout.region, slice));
      for (size_t v = slice * layout.sliceVoxels; !it.IsAtEnd(); ++v, ++it)
      {
        const IndexType x = it.GetIndex();
        const auto      voteAt = [&](size_t l)
        {
          return storage.posteriorBoxes[l].IsInside(x)
                   ? storage.posteriorBuffers[l][storage.posteriorLayouts[l].Offset(x)]
                   : 0.0f;
        };
        layout.outBuffer[v] = storage.confidenceBuffer
                                ? grenvo::WinningLabel(labels.Values(), voteAt, storage.confidenceBuffer[v])
                                : grenvo::WinningLabel(labels.Values(), voteAt);
      }
    },
    nullptr);
}

// Each posterior is divided by the voxel's total weight: the slices of every label's box at once.
template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::NormalisePosteriorMaps(const VoteStorage & storage)
{
  std::vector<size_t> slices;
  for (const RegionType & box : storage.posteriorBoxes)
  {
    slices.push_back(box.GetNumberOfPixels() == 0 ? 0 : box.GetSize(InputImageDimension - 1));
  }
  grenvo::ParallelizePieces(this->GetMultiThreader(),
                            slices,
                            [&](size_t l, size_t slice)
                            {
                              const RegionType                        part = SliceOf(storage.posteriorBoxes[l], slice);
                              ImageRegionIterator<PosteriorImageType> it(storage.posteriorImages[l], part);
                              ImageRegionConstIterator<PosteriorImageType> total(storage.countermap, part);
                              for (; !it.IsAtEnd(); ++it, ++total)
                              {
                                if (total.Get() > 0.0f)
                                {
                                  it.Set(it.Get() / total.Get());
                                }
                              }
                            });
}

// Each fused intensity is divided by the voxel's total weight.
template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::NormaliseFusedIntensities(
  const Layout &      layout,
  const VoteStorage & storage)
{
  if (m_FusedIntensities.empty())
  {
    return;
  }
  this->GetMultiThreader()->ParallelizeArray(
    0,
    layout.numberOfSlices,
    [&](SizeValueType slice)
    {
      const size_t end = (slice + 1) * layout.sliceVoxels;
      for (size_t v = slice * layout.sliceVoxels; v < end; ++v)
      {
        const float total = storage.counterBuffer[v];
        if (total > 0.0f)
        {
          for (const typename VoteStorage::IntensityVotes & modality : storage.intensities)
          {
            modality.sums[v] = modality.sums[v] / total;
          }
        }
      }
    },
    nullptr);
}

// Voxels outside the mask may have received votes from inside it: they are 0
// in the output, in every posterior map and in the fused intensities.
template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::ApplyMask(const Layout &      layout,
                                                                             const VoteStorage & storage)
{
  if (!m_Mask)
  {
    return;
  }
  auto zeroOutside = [this](OutputImageType * image, const RegionType & region)
  {
    if (region.GetNumberOfPixels() == 0)
    {
      return;
    }
    this->GetMultiThreader()->ParallelizeArray(
      0,
      region.GetSize(InputImageDimension - 1),
      [&](SizeValueType slice)
      {
        for (ImageRegionIteratorWithIndex<OutputImageType> it(image, SliceOf(region, slice)); !it.IsAtEnd(); ++it)
        {
          if (m_Mask->GetPixel(it.GetIndex()) == 0.0f)
          {
            it.Set(0.0f);
          }
        }
      },
      nullptr);
  };
  zeroOutside(this->GetOutput(), layout.region);
  if (m_Confidence)
  {
    zeroOutside(m_Confidence, layout.region);
  }
  for (size_t l = 0; l < storage.posteriorImages.size(); ++l)
  {
    zeroOutside(storage.posteriorImages[l], storage.posteriorBoxes[l]);
  }
  for (const PosteriorImagePtr & intensities : m_FusedIntensities)
  {
    zeroOutside(intensities, layout.region);
  }
}

template <typename TInputImage, typename TOutputImage>
auto
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::MakePosteriorImage(InputImagePixelType label) const
  -> PosteriorImagePtr
{
  const auto found = m_PosteriorMap.find(label);
  if (found == m_PosteriorMap.end())
  {
    itkExceptionMacro("no posterior map of label " << label);
  }
  const PosteriorImageType * map = found->second;
  const RegionType           grid = m_Target->GetLargestPossibleRegion();
  RegionType                 stored = map->GetBufferedRegion();
  if (!stored.Crop(grid))
  {
    stored = RegionType();
  }
  return grenvo::ImageOnGrid<PosteriorImageType>(m_Target, grid, map, stored);
}

} // namespace itk

#endif
