#ifndef VoteStorage_h
#define VoteStorage_h

// Where a fusion's votes are added up: the posterior maps or the sliding window, and which voxels a voting voxel's
// patch reaches.

#include "LabelIndex.h"
#include "VoteAccumulators.h"

#include "itkImage.h"
#include "itkImageRegion.h"

#include <cassert>
#include <cstddef>
#include <memory>
#include <vector>

namespace grenvo
{

/** What the vote storage needs of the fused region and the patch, fixed for one run: the output region, its
 * lines and slices, the parts its rows are dealt to, and the patch positions as index offsets and as offsets in the
 * output region's buffer (tables that live as long as the run). */
template <unsigned int D>
struct VoteGeometry
{
  itk::ImageRegion<D>                       region;
  size_t                                    lineLength = 0;
  size_t                                    sliceVoxels = 0;
  size_t                                    voteParts = 1;
  size_t                                    voteBands = 1; // the bands of rows of a slice that the parts take in turn
  const std::vector<itk::Offset<D>> *       patchIndexOffsets = nullptr;
  const std::vector<itk::OffsetValueType> * offPatchOut = nullptr;
};

/** The index of the voxel at linear position `v` of the region of `start` and `size`. */
template <unsigned int D>
itk::Index<D>
IndexOfVoxel(const itk::Index<D> & start, const itk::Size<D> & size, size_t v)
{
  itk::Index<D> x = start;
  for (unsigned int d = 0; d < D; ++d)
  {
    x[d] += static_cast<itk::IndexValueType>(v % size[d]);
    v /= size[d];
  }
  return x;
}

/** Where the votes go: the posterior maps over their boxes and the total weight, or, without posterior maps, a
 * sliding window of slices. `TPosteriorImage` is an image of floats. */
template <typename TPosteriorImage>
struct VoteStorage
{
  static constexpr unsigned int D = TPosteriorImage::ImageDimension;
  using PosteriorImageType = TPosteriorImage;
  using PosteriorImagePtr = typename PosteriorImageType::Pointer;
  using IndexType = itk::Index<D>;
  using RegionType = itk::ImageRegion<D>;
  using SizeType = itk::Size<D>;
  using OffsetValueType = itk::OffsetValueType;
  using IndexValueType = itk::IndexValueType;
  using SegOffsetTables = std::vector<std::unique_ptr<int[]>>;

  struct BoxLayout
  {
    IndexType       start;
    OffsetValueType stride[D];

    OffsetValueType
    Offset(const IndexType & index) const
    {
      OffsetValueType offset = 0;
      for (unsigned int d = 0; d < D; ++d)
      {
        offset += (index[d] - start[d]) * stride[d];
      }
      return offset;
    }
  };

  std::vector<float *>              posteriorBuffers;
  std::vector<RegionType>           posteriorBoxes;
  std::vector<PosteriorImageType *> posteriorImages;
  std::vector<BoxLayout>            posteriorLayouts;
  PosteriorImagePtr                 countermap;
  float *                           counterBuffer = nullptr;
  // Each voxel's margin, over the output region; null: not asked for.
  float * confidenceBuffer = nullptr;

  VoteGeometry<D> geometry;

  std::unique_ptr<SlidingLabelVotes> sliding;
  std::vector<float *>               slidingVotes;

  // How far a voxel's votes reach along the last axis.
  size_t patchReach = 0;
  // Which patch elements of a voxel reach the rows of each part: a patch element moves its voxel's votes by a fixed
  // number of rows within the slice, so that depends only on the voxel's row: entry row * parts + part.
  std::vector<std::vector<unsigned int>> partElements;
  // Voxels voted by part 0, for the progress dots.
  long votedVoxels = 0;

  // The atlases' intensities voted with the labels' weights, one entry per modality: each atlas's image of it (on
  // the label image's buffer), its patch table, and the sums over the output region.
  struct IntensityVotes
  {
    std::vector<const float *> atlasBuffers;
    std::vector<const int *>   offPatch;
    float *                    sums = nullptr;
  };
  std::vector<IntensityVotes> intensities;
  // Without posterior maps the total weight that the intensities are divided by is added up with them.
  bool intensitiesAddTotal = false;

  // Which patch elements of a voxel reach the rows of each part, by the voxel's row. An element that leaves the
  // region's rows reaches no voxel of it.
  void
  DealPatchElements()
  {
    const std::vector<itk::Offset<D>> & patchIndexOffsets = *geometry.patchIndexOffsets;
    const size_t                        parts = geometry.voteParts;
    const size_t                        rowsPerSlice = geometry.sliceVoxels / std::max<size_t>(1, geometry.lineLength);
    partElements.assign(rowsPerSlice * parts, {});
    for (size_t ni = 0; ni < patchIndexOffsets.size(); ++ni)
    {
      OffsetValueType rowShift = 0;
      OffsetValueType rowStride = 1;
      for (unsigned int d = 1; d + 1 < D; ++d)
      {
        rowShift += patchIndexOffsets[ni][d] * rowStride;
        rowStride *= static_cast<OffsetValueType>(geometry.region.GetSize(d));
      }
      for (size_t row = 0; row < rowsPerSlice; ++row)
      {
        const OffsetValueType target = static_cast<OffsetValueType>(row) + rowShift;
        if (target < 0 || target >= static_cast<OffsetValueType>(rowsPerSlice))
        {
          continue;
        }
        const size_t part =
          SlidingLabelVotes::PartOfRow(static_cast<size_t>(target), rowsPerSlice, geometry.voteBands, parts);
        partElements[row * parts + part].push_back(static_cast<unsigned int>(ni));
      }
    }
  }

  // A voxel that receives votes through one element of a voting voxel's
  // patch.
  struct PatchTarget
  {
    unsigned int element;
    size_t       voxel;    // linear position in the output region
    size_t       inWindow; // position in the sliding window
    IndexType    index;
  };

  // The voxels in the rows of `part` that the patch of voxel v reaches.
  void
  FindTargets(size_t v, size_t part, const SizeType & patchRadius, std::vector<PatchTarget> & targets) const
  {
    const RegionType & region = geometry.region;
    const IndexType &  start = region.GetIndex();
    const SizeType &   size = region.GetSize();
    const IndexType    x = IndexOfVoxel<D>(start, size, v);
    bool               interior = true;
    for (unsigned int d = 0; d < D; ++d)
    {
      const IndexValueType r = static_cast<IndexValueType>(patchRadius[d]);
      interior = interior && x[d] - r >= start[d] && x[d] + r < start[d] + static_cast<IndexValueType>(size[d]);
    }
    const size_t parts = geometry.voteParts;
    const size_t row = (v % geometry.sliceVoxels) / geometry.lineLength;
    targets.clear();
    for (const unsigned int ni : partElements[row * parts + part])
    {
      const IndexType idx = x + (*geometry.patchIndexOffsets)[ni];
      if (!interior && !region.IsInside(idx))
      {
        continue;
      }
      const size_t target = static_cast<size_t>(static_cast<OffsetValueType>(v) + (*geometry.offPatchOut)[ni]);
      assert(SlidingLabelVotes::PartOfVoxel(
               target, geometry.lineLength, geometry.sliceVoxels, geometry.voteBands, parts) == part);
      targets.push_back({ ni, target, sliding ? sliding->Position(target) : 0, idx });
    }
  }

  // Atlas by atlas over the whole patch: an accumulator gets at most one vote
  // of each atlas from this voxel, so its votes still come in atlas order,
  // and neighbouring votes no longer wait for each other.
  void
  AddVotes(const std::vector<AtlasLabels> & segs,
           const SegOffsetTables &          offPatchSeg,
           const LabelIndex &               labelIndex,
           const AtlasVote *                votes,
           int                              nVotes,
           const std::vector<PatchTarget> & targets)
  {
    for (int k = 0; k < nVotes; ++k)
    {
      const AtlasVote &   vote = votes[k];
      const AtlasLabels & seg = segs[vote.Atlas()];
      const int *         segOffsets = offPatchSeg[vote.Atlas()].get();
      if (seg.codes != nullptr)
      {
        const uint8_t *  codes = seg.codes + vote.SegCentre();
        const uint32_t * positions = seg.positions;
        AddVote(vote,
                targets,
                labelIndex.Size(),
                [=](unsigned int element) { return positions[codes[segOffsets[element]]]; });
      }
      else
      {
        const float * values = seg.values + vote.SegCentre();
        AddVote(vote,
                targets,
                labelIndex.Size(),
                [=, &labelIndex](unsigned int element) { return labelIndex(values[segOffsets[element]]); });
      }
    }
  }

  // Each vote's best patch's intensities, with the vote's weight, onto the voxels its label patch reaches: every
  // sum receives its votes in the label votes' order.
  void
  AddIntensityVotes(const AtlasVote * votes, int nVotes, const std::vector<PatchTarget> & targets)
  {
    for (int k = 0; k < nVotes; ++k)
    {
      const AtlasVote & vote = votes[k];
      const double      weight = vote.weight;
      for (IntensityVotes & modality : intensities)
      {
        const float * atlas = modality.atlasBuffers[vote.Atlas()] + vote.SegCentre();
        const int *   offsets = modality.offPatch[vote.Atlas()];
        for (const PatchTarget & t : targets)
        {
          float & sum = modality.sums[t.voxel];
          sum = static_cast<float>(weight * static_cast<double>(atlas[offsets[t.element]]) + static_cast<double>(sum));
        }
      }
      if (intensitiesAddTotal)
      {
        for (const PatchTarget & t : targets)
        {
          float * total = counterBuffer + t.voxel;
          *total = static_cast<float>(weight + static_cast<double>(*total));
        }
      }
    }
  }

  // One vote onto the posterior maps or the sliding window; `position(element)` is the position among the run's
  // labels of the label at that patch element, noLabel for none.
  template <typename Position>
  void
  AddVote(const AtlasVote & vote, const std::vector<PatchTarget> & targets, size_t noLabel, Position position)
  {
    if (sliding)
    {
      AddVoteToWindow(vote, targets, noLabel, position);
      return;
    }
    for (const PatchTarget & t : targets)
    {
      const size_t l = position(t.element);
      if (l == noLabel)
      {
        continue;
      }
      float * accumulator = posteriorBuffers[l] + posteriorLayouts[l].Offset(t.index);
      float * total = counterBuffer + t.voxel;
      *total = static_cast<float>(vote.weight + static_cast<double>(*total));
      *accumulator = static_cast<float>(vote.weight + static_cast<double>(*accumulator));
    }
  }

  // AddVote into the sliding window, with what the loop reads held in locals: the accumulators it writes are
  // floats, which the compiler cannot tell apart from the members.
  template <typename Position>
  void
  AddVoteToWindow(const AtlasVote & vote, const std::vector<PatchTarget> & targets, size_t noLabel, Position position)
  {
    float * const *     labelVotes = slidingVotes.data();
    const PatchTarget * firstTarget = targets.data();
    const PatchTarget * endTarget = firstTarget + targets.size();
    const double        weight = vote.weight;
    for (const PatchTarget * t = firstTarget; t != endTarget; ++t)
    {
      const size_t l = position(t->element);
      if (l == noLabel)
      {
        continue;
      }
      float * accumulator = labelVotes[l] + t->inWindow;
      *accumulator = static_cast<float>(weight + static_cast<double>(*accumulator));
    }
  }
};

} // namespace grenvo

#endif
