/*
 * Fuses the atlas segmentations voxel by voxel: for each atlas it finds the patch that best
 * matches the target patch, weights the atlas by an embedding of the patch distances, and lets the
 * matched segmentation patch vote on the whole neighbourhood. The target and atlases must be set
 * before an update, since GenerateData sizes its tables from them. GenerateData works in blocks of
 * image lines: threads fill a shared vote array, each in its own slots, then one thread adds the
 * votes to a map per label. The label with the largest sum wins, and the maps are normalised only
 * if they are to be kept.
 */
#ifndef ManifoldlearningLocalWeightImageFilter_hxx
#define ManifoldlearningLocalWeightImageFilter_hxx

#include "ManifoldlearningLocalWeightImageFilter.h"
#include "LocalFusion.h"
#include "PatchArithmetic.h"
#include "isomap.h"

#include "itkImageRegionConstIterator.h"
#include "itkImageRegionIterator.h"
#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <memory>
#include <set>

namespace itk
{

template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::SetTargetImage(InputImageType * image)
{
  m_Target = image;
  this->UpdateInputs();
}

// The two lists are parallel: position i in one belongs to position i in the other, and
// GenerateData takes the atlas count from the segmentations.
template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::AddAtlas(InputImageType * grey, InputImageType * seg)
{
  m_Atlases.push_back(grey);
  m_AtlasSegs.push_back(seg);
  this->UpdateInputs();
}

// Input 0 is the target, then come all grey images, then all segmentations. With 3 atlases the
// grey images are inputs 1 to 3 and the segmentations 4 to 6. A fourth atlas moves the
// segmentations to 5 to 8, which is why every input is set again on each change.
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
    this->SetNthInput(1 + n + i, m_AtlasSegs[i]);
  }
}

template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::GenerateInputRequestedRegion()
{
  Superclass::GenerateInputRequestedRegion();

  // A match centre can lie a search radius away from the voxel, and its patch reaches a patch
  // radius further, so the margins add up: radii 3 and 2 need 5 extra voxels on each side.
  RegionType grown = this->GetOutput()->GetRequestedRegion();
  grown.PadByRadius(m_SearchRadius);
  grown.PadByRadius(m_PatchRadius);

  for (unsigned int i = 0; i < this->GetNumberOfIndexedInputs(); ++i)
  {
    auto * input = const_cast<InputImageType *>(this->GetInput(i));
    if (input == nullptr)
    {
      continue;
    }
    RegionType requested = grown;
    // Near the image border the grown region sticks out, and the pipeline rejects a request beyond
    // the largest possible region.
    requested.Crop(input->GetLargestPossibleRegion());
    input->SetRequestedRegion(requested);
  }
}

// The caller takes ownership of the arrays handed back through offset and manhattan; makeTable in
// GenerateData puts them in unique_ptr<int[]> at once. A null manhattan means that no distances
// are wanted.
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

// GenerateData calls the grenvo function directly and not this wrapper, so a change made here does
// not reach the fusion.
template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::PatchStats(const InputImagePixelType * p,
                                                                              size_t                      n,
                                                                              int *                       offsets,
                                                                              InputImagePixelType &       mean,
                                                                              InputImagePixelType &       std)
{
  grenvo::PatchStats(p, n, offsets, mean, std);
}

// The fusion does not pass through this wrapper either: its search runs inside
// grenvo::FindBestMatchInWindow.
template <typename TInputImage, typename TOutputImage>
double
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::PatchSimilarity(const InputImagePixelType * psearch,
                                                                                   const InputImagePixelType * normtrg,
                                                                                   size_t                      n,
                                                                                   int *                       offsets,
                                                                                   InputImagePixelType & sum_psearch,
                                                                                   InputImagePixelType & ssq_psearch)
{
  return grenvo::PatchSimilarity(psearch, normtrg, n, offsets, sum_psearch, ssq_psearch);
}

template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::GenerateData()
{
  using TablePtr = std::unique_ptr<int[]>;
  auto makeTable = [this](const InputImageType * image, const SizeType & radius, size_t & count, TablePtr * manhattan)
  {
    int * offsets = nullptr;
    int * distances = nullptr;
    this->ComputeOffsetTable(image, radius, &offsets, count, manhattan != nullptr ? &distances : nullptr);
    if (manhattan != nullptr)
    {
      manhattan->reset(distances);
    }
    return TablePtr(offsets);
  };

  OutputImageType *           output = this->GetOutput();
  const OutputImageRegionType outRegion = output->GetRequestedRegion();
  output->SetBufferedRegion(outRegion);
  output->Allocate();

  const unsigned int n = static_cast<unsigned int>(m_AtlasSegs.size());

  size_t         nPatch = 0;
  size_t         nSearch = 0;
  // Table entries are pointer steps from a patch centre, so they depend on the line and slice
  // lengths of one image's buffer. Each image gets its own table for that reason.
  const TablePtr offPatchTarget = makeTable(m_Target, m_PatchRadius, nPatch, nullptr);
  TablePtr       manhattan;

  // Every Manhattan distance the search window allows has its own bin.
  size_t maxManhattan = 0;
  // The farthest corner of the window is the sum of the radii away: radii 3, 3, 3 give a distance
  // of 9 and so 10 bins, 0 to 9.
  for (unsigned int d = 0; d < InputImageDimension; ++d)
  {
    maxManhattan += m_SearchRadius[d];
  }
  std::vector<long> searchHisto(maxManhattan + 1, 0);

  // The set removes duplicates and keeps the labels ascending. The binary search in labelIndex and
  // the tie rule of the final vote both depend on that order.
  std::set<InputImagePixelType> labelset;
  std::vector<TablePtr>         offPatchSeg;
  std::vector<TablePtr>         offPatchAtlas;
  std::vector<TablePtr>         offSearchAtlas;
  for (unsigned int i = 0; i < n; ++i)
  {
    const InputImageType * seg = m_AtlasSegs[i];
    for (ImageRegionConstIterator<InputImageType> it(seg, seg->GetRequestedRegion()); !it.IsAtEnd(); ++it)
    {
      labelset.insert(it.Get());
    }
    offPatchSeg.push_back(makeTable(seg, m_PatchRadius, nPatch, nullptr));
    offPatchAtlas.push_back(makeTable(m_Atlases[i], m_PatchRadius, nPatch, nullptr));
    // Each pass replaces manhattan, so the last atlas's table serves all atlases in fuseVoxel.
    // This works because the distances follow from the search radius, not from an image's buffer.
    offSearchAtlas.push_back(makeTable(m_Atlases[i], m_SearchRadius, nSearch, &manhattan));
  }

  // Every map is buffered over exactly the output region, so one linear position means the same
  // voxel in all maps and in the output. They start at zero because votes are added to them.
  auto newMap = [this, &outRegion]()
  {
    PosteriorImagePtr image = PosteriorImageType::New();
    image->SetLargestPossibleRegion(m_Target->GetLargestPossibleRegion());
    image->SetRequestedRegion(outRegion);
    image->SetBufferedRegion(outRegion);
    image->Allocate();
    image->FillBuffer(0.0f);
    return image;
  };
  m_PosteriorMap.clear();
  const std::vector<InputImagePixelType> labels(labelset.begin(), labelset.end());
  std::vector<float *>                   posteriorBuffers;
  for (const InputImagePixelType label : labels)
  {
    m_PosteriorMap[label] = newMap();
    // posteriorBuffers[l] belongs to labels[l]. The raw pointers stay valid only while
    // m_PosteriorMap holds the images.
    posteriorBuffers.push_back(m_PosteriorMap[label]->GetBufferPointer());
  }
  const PosteriorImagePtr countermap = newMap();
  float * const           counterBuffer = countermap->GetBufferPointer();

  // Patch offsets in the output-region buffers, and as index offsets for the
  // region test near its edges.
  size_t         nPatchOut = 0;
  const TablePtr offPatchOut = makeTable(countermap, m_PatchRadius, nPatchOut, nullptr);
  // Entry ni must describe the same patch element as entry ni of the pointer tables, since the
  // voting loop uses one counter for both.
  std::vector<typename InputImageType::OffsetType> patchIndexOffsets(nPatch);
  {
    NIter itTarget(m_PatchRadius, m_Target, m_Target->GetRequestedRegion());
    for (size_t ni = 0; ni < nPatch; ++ni)
    {
      patchIndexOffsets[ni] = itTarget.GetOffset(ni);
    }
  }

  const SizeType  outSize = outRegion.GetSize();
  const IndexType outStart = outRegion.GetIndex();
  const size_t    lineLength = outSize[0];
  size_t          nLines = 1;
  for (unsigned int d = 1; d < InputImageDimension; ++d)
  {
    nLines *= outSize[d];
  }
  auto lineStart = [&outSize, &outStart](size_t line)
  {
    IndexType index = outStart;
    for (unsigned int d = 1; d < InputImageDimension; ++d)
    {
      index[d] += static_cast<IndexValueType>(line % outSize[d]);
      line /= outSize[d];
    }
    return index;
  };

  const float *              targetBuffer = m_Target->GetBufferPointer();
  std::vector<const float *> atlasBuffers(n);
  std::vector<const float *> segBuffers(n);
  for (unsigned int i = 0; i < n; ++i)
  {
    atlasBuffers[i] = m_Atlases[i]->GetBufferPointer();
    segBuffers[i] = m_AtlasSegs[i]->GetBufferPointer();
  }

  // Per-voxel results of one block of lines: the voting atlases with their
  // weights and the label-buffer position of their best match.
  struct Vote
  {
    unsigned int    atlas;
    double          weight;
    OffsetValueType segCentre;
  };
  // Limits the vote storage to about 65536 voxels at a time instead of the whole image: lines of
  // 256 voxels give 256 lines per block. A longer line than the limit still gets a block of one
  // line.
  const size_t      linesPerBlock = std::max<size_t>(1, (1u << 16) / std::max<size_t>(1, lineLength));
  const size_t      blockVoxels = linesPerBlock * lineLength;
  std::vector<int>  voteCount(blockVoxels);
  // Each voxel owns n consecutive entries, enough if every atlas votes; voteCount tells how many
  // are filled.
  std::vector<Vote> votes(blockVoxels * std::max(1u, n));

  // Scratch memory of one worker, allocated once and overwritten for each voxel. Only histogram
  // accumulates, and it is summed after the last block.
  struct Workspace
  {
    std::vector<float>           normTarget;
    std::vector<float>           normAtlases;
    std::vector<double>          weights;
    std::vector<OffsetValueType> segCentres;
    std::vector<long>            histogram;
    std::vector<float>           searchScratch;
  };
  const unsigned int     nWorkers = std::max(1u, this->GetNumberOfWorkUnits());
  std::vector<Workspace> workspaces(nWorkers);
  for (Workspace & ws : workspaces)
  {
    ws.normTarget.resize(nPatch);
    ws.normAtlases.resize(static_cast<size_t>(n) * nPatch);
    ws.weights.resize(n);
    ws.segCentres.resize(n);
    ws.histogram.assign(searchHisto.size(), 0);
    ws.searchScratch.resize(3 * nSearch);
  }

  const size_t searchRowLength = 2 * m_SearchRadius[0] + 1;
  const int    K = m_K;
  const int    dims = m_dims;
  // Fills voxelVotes and returns the number of votes, or -1 when all segmentations are 0 at x.
  // Such a voxel skips the costly search and casts no votes, but patches centred on its neighbours
  // can still vote on it.
  auto         fuseVoxel = [&](const IndexType & x, Workspace & ws, Vote * voxelVotes) -> int
  {
    bool labelled = false;
    for (unsigned int i = 0; i < n && !labelled; ++i)
    {
      labelled = segBuffers[i][m_AtlasSegs[i]->ComputeOffset(x)] != 0.0f;
    }
    if (!labelled)
    {
      return -1;
    }

    const float * pTargetCurrent = targetBuffer + m_Target->ComputeOffset(x);
    float         mu = 0.0f;
    float         sigma = 0.0f;
    grenvo::PatchStats(pTargetCurrent, nPatch, offPatchTarget.get(), mu, sigma);
    grenvo::NormalisePatch(pTargetCurrent, nPatch, offPatchTarget.get(), mu, sigma, ws.normTarget.data());
    const bool flat = grenvo::IsFlatPatch(ws.normTarget.data(), nPatch);

    for (unsigned int i = 0; i < n; ++i)
    {
      const OffsetValueType      atlasOffset = m_Atlases[i]->ComputeOffset(x);
      const float *              pAtlasCurrent = atlasBuffers[i] + atlasOffset;
      const grenvo::SearchWindow window{ pAtlasCurrent,          ws.normTarget.data(),    nPatch,
                                         offPatchAtlas[i].get(), offSearchAtlas[i].get(), nSearch,
                                         searchRowLength };
      const grenvo::BestMatch    best = grenvo::FindBestMatchInWindow(window, flat, ws.searchScratch.data());
      ws.histogram[manhattan[best.k]] += 1;
      const float * bestMatchPtr = pAtlasCurrent + offSearchAtlas[i][best.k];
      grenvo::NormaliseBestPatch(
        bestMatchPtr, nPatch, offPatchAtlas[i].get(), best.sum, best.ssq, ws.normAtlases.data() + i * nPatch);
      // The position is measured in the grey buffer but later indexes the segmentation buffer, so
      // both images of an atlas must have the same buffered region.
      ws.segCentres[i] = bestMatchPtr - atlasBuffers[i];
    }

    // Rows and columns 0 to n - 1 are the atlases and n is the target: with 3 atlases the matrix
    // is 4 by 4 and the target has index 3.
    MatrixType Dis(n + 1, n + 1);
    for (unsigned int j = 0; j < n; ++j)
    {
      const float * patchJ = ws.normAtlases.data() + j * nPatch;
      for (unsigned int k = 0; k <= j; ++k)
      {
        const float dval = grenvo::PatchDistance(patchJ, ws.normAtlases.data() + k * nPatch, nPatch);
        Dis(j, k) = Dis(k, j) = dval;
      }
      const float tval = grenvo::PatchDistance(patchJ, ws.normTarget.data(), nPatch);
      Dis(j, n) = Dis(n, j) = tval;
    }
    // The loops never set Dis(n, n), and whatever they computed for an atlas against itself is
    // replaced by an exact zero.
    Dis.fill_diagonal(0.0);

    VectorType       R(dims);
    const MatrixType Ycoords = run_isomap(Dis, K, dims, R);
    grenvo::AtlasWeights(Ycoords, n, ws.weights.data());

    int count = 0;
    for (unsigned int i = 0; i < n; ++i)
    {
      // Negligible weights are dropped without rescaling the rest: 0.6, 0.3995 and 0.0005 leave
      // two votes. The counter map sums only votes that were cast, so normalising by it stays
      // consistent.
      if (ws.weights[i] > 0.001)
      {
        voxelVotes[count++] = Vote{ i, ws.weights[i], ws.segCentres[i] };
      }
    }
    return count;
  };

  // Gives the first label not less than the one asked for, so the caller must check for equality.
  // With labels 0, 2, 5, a 3 yields index 2, which is label 5, and a 7 yields the size, 3.
  auto labelIndex = [&labels](float label)
  { return static_cast<size_t>(std::lower_bound(labels.begin(), labels.end(), label) - labels.begin()); };

  MultiThreaderBase * threader = this->GetMultiThreader();
  long                iter = 0;
  for (size_t firstLine = 0; firstLine < nLines; firstLine += linesPerBlock)
  {
    const size_t        lastLine = std::min(nLines, firstLine + linesPerBlock);
    // Workers draw line numbers from this counter, so a thread with cheap background lines simply
    // takes more of them. Each line is drawn once, which keeps the slots written by different
    // threads apart.
    std::atomic<size_t> nextLine{ firstLine };
    threader->SetNumberOfWorkUnits(nWorkers);
    threader->ParallelizeArray(
      0,
      nWorkers,
      [&](SizeValueType worker)
      {
        // The array index, not the thread, selects the workspace, so no two calls share one.
        Workspace & ws = workspaces[worker];
        for (size_t line = nextLine++; line < lastLine; line = nextLine++)
        {
          IndexType x = lineStart(line);
          for (size_t t = 0; t < lineLength; ++t, ++x[0])
          {
            const size_t slot = (line - firstLine) * lineLength + t;
            voteCount[slot] = fuseVoxel(x, ws, votes.data() + slot * n);
          }
        }
      },
      nullptr);

    // Votes are single-precision sums: add them in voxel order.
    for (size_t line = firstLine; line < lastLine; ++line)
    {
      const IndexType first = lineStart(line);
      for (size_t t = 0; t < lineLength; ++t)
      {
        const size_t slot = (line - firstLine) * lineLength + t;
        if (voteCount[slot] < 0)
        {
          continue;
        }
        IndexType x = first;
        x[0] += static_cast<IndexValueType>(t);
        // When the whole patch lies inside the output region, the test per element can be skipped.
        // For a start of 0, size 100 and patch radius 2, that holds for x from 2 to 97.
        bool interior = true;
        for (unsigned int d = 0; d < InputImageDimension; ++d)
        {
          const IndexValueType lo = x[d] - static_cast<IndexValueType>(m_PatchRadius[d]);
          const IndexValueType hi = x[d] + static_cast<IndexValueType>(m_PatchRadius[d]);
          interior = interior && lo >= outStart[d] && hi < outStart[d] + static_cast<IndexValueType>(outSize[d]);
        }
        // Unlike slot, which restarts with each block, base counts from the start of the output
        // region and so addresses the map buffers directly.
        const OffsetValueType base = static_cast<OffsetValueType>(line * lineLength + t);
        const Vote *          voxelVotes = votes.data() + slot * n;
        for (size_t ni = 0; ni < nPatch; ++ni)
        {
          // Without this test an offset past the end of a line would land on a voxel of the next
          // line, or outside the buffer.
          if (!interior && !outRegion.IsInside(x + patchIndexOffsets[ni]))
          {
            continue;
          }
          const OffsetValueType target = base + offPatchOut[ni];
          for (int v = 0; v < voteCount[slot]; ++v)
          {
            const Vote & vote = voxelVotes[v];
            const float  label = segBuffers[vote.atlas][vote.segCentre + offPatchSeg[vote.atlas][ni]];
            const size_t l = labelIndex(label);
            // Labels were collected from the requested regions only. A value not among them has no
            // map, so it adds to neither the posterior nor the counter.
            if (l == labels.size() || labels[l] != label)
            {
              continue;
            }
            float & posterior = posteriorBuffers[l][target];
            posterior = static_cast<float>(vote.weight + static_cast<double>(posterior));
            counterBuffer[target] = static_cast<float>(vote.weight + static_cast<double>(counterBuffer[target]));
          }
        }
        ++iter;
        if (iter % 1000 == 0)
        {
          std::cout << "." << std::flush;
        }
      }
    }
  }

  // Safe to read without locks here, because the parallel calls have all returned.
  for (const Workspace & ws : workspaces)
  {
    for (size_t d = 0; d < searchHisto.size(); ++d)
    {
      searchHisto[d] += ws.histogram[d];
    }
  }
  std::cout << std::endl << "Search Manhattan Distance Histogram " << std::endl;
  for (size_t d = 0; d < searchHisto.size() && searchHisto[d] > 0; ++d)
  {
    std::cout << "    " << d << "\t" << searchHisto[d] << std::endl;
  }

  std::cout << std::endl << "VOTING " << std::endl;
  const size_t  nVoxels = outRegion.GetNumberOfPixels();
  float * const outBuffer = output->GetBufferPointer();
  for (size_t v = 0; v < nVoxels; ++v)
  {
    double wmax = 0.0;
    float  winner = 0.0f;
    for (size_t l = 0; l < labels.size(); ++l)
    {
      const double posterior = posteriorBuffers[l][v];
      // The strict comparison gives a tie to the smaller label: sums of 0.4, 1.3 and 1.3 for
      // labels 0, 1 and 2 yield 1. A voxel without votes keeps 0.
      if (posterior > wmax)
      {
        wmax = posterior;
        winner = labels[l];
      }
    }
    outBuffer[v] = winner;
  }
  std::cout << std::endl << "VOTING finished" << std::endl;

  if (!m_RetainPosteriorMaps)
  {
    // This frees the buffers behind posteriorBuffers, so it has to come after the vote, with no
    // use of those pointers afterwards.
    m_PosteriorMap.clear();
    return;
  }
  for (size_t v = 0; v < nVoxels; ++v)
  {
    // Voxels without votes stay at zero instead of dividing by zero. Elsewhere the labels then sum
    // to about 1: sums of 1.3 and 0.7 with a counter of 2 become 0.65 and 0.35. The common divisor
    // would not change the winner, so the vote can use the raw sums.
    if (counterBuffer[v] > 0.0f)
    {
      for (size_t l = 0; l < labels.size(); ++l)
      {
        posteriorBuffers[l][v] = posteriorBuffers[l][v] / counterBuffer[v];
      }
    }
  }
}

} // namespace itk

#endif
