#ifndef ManifoldlearningLocalWeightImageFilter_hxx
#define ManifoldlearningLocalWeightImageFilter_hxx

#include "ManifoldlearningLocalWeightImageFilter.h"
#include "LabelBoxes.h"
#include "LinePatchSums.h"
#include "LocalFusion.h"
#include "PatchArithmetic.h"
#include "VoteAccumulators.h"
#include "isomap.h"

#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkMultiThreaderBase.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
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

template <typename TInputImage, typename TOutputImage>
void
ManifoldlearningLocalWeightImageFilter<TInputImage, TOutputImage>::AddAtlas(InputImageType * grey, InputImageType * seg)
{
  m_Atlases.push_back(grey);
  m_AtlasSegs.push_back(seg);
  this->UpdateInputs();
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
    this->SetNthInput(1 + n + i, m_AtlasSegs[i]);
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
    auto * input = const_cast<InputImageType *>(this->GetInput(i));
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
  constexpr unsigned int D = InputImageDimension;

  OutputImageType *           output = this->GetOutput();
  const OutputImageRegionType outRegion = output->GetRequestedRegion();
  output->SetBufferedRegion(outRegion);
  output->Allocate();
  float * const outBuffer = output->GetBufferPointer();

  const unsigned int n = static_cast<unsigned int>(m_AtlasSegs.size());

  size_t         nPatch = 0;
  size_t         nSearch = 0;
  const TablePtr offPatchTarget = makeTable(m_Target, m_PatchRadius, nPatch, nullptr);
  TablePtr       manhattan;

  // Every Manhattan distance the search window allows has its own bin.
  size_t maxManhattan = 0;
  for (unsigned int d = 0; d < D; ++d)
  {
    maxManhattan += m_SearchRadius[d];
  }
  std::vector<long> searchHisto(maxManhattan + 1, 0);

  // The labels found, each with the box of the voxels that carry it; the
  // atlases are scanned in parallel and their boxes merged in atlas order.
  std::vector<std::map<InputImagePixelType, RegionType>> atlasLabelBoxes(n);
  this->GetMultiThreader()->ParallelizeArray(
    0,
    n,
    [&](SizeValueType i)
    { grenvo::AddLabelBoxes(m_AtlasSegs[i].GetPointer(), m_AtlasSegs[i]->GetRequestedRegion(), atlasLabelBoxes[i]); },
    nullptr);
  std::map<InputImagePixelType, RegionType> labelBoxes;
  std::vector<TablePtr>                     offPatchSeg;
  std::vector<TablePtr>                     offPatchAtlas;
  std::vector<TablePtr>                     offSearchAtlas;
  for (unsigned int i = 0; i < n; ++i)
  {
    grenvo::MergeLabelBoxes(labelBoxes, atlasLabelBoxes[i]);
    offPatchSeg.push_back(makeTable(m_AtlasSegs[i], m_PatchRadius, nPatch, nullptr));
    offPatchAtlas.push_back(makeTable(m_Atlases[i], m_PatchRadius, nPatch, nullptr));
    offSearchAtlas.push_back(makeTable(m_Atlases[i], m_SearchRadius, nSearch, &manhattan));
  }
  std::vector<InputImagePixelType> labels;
  for (const auto & entry : labelBoxes)
  {
    labels.push_back(entry.first);
  }

  // A label read at a best match lies at most the search radius from the
  // voxel that receives its vote, so each posterior map is kept only over its
  // label's box grown by the search radius, within the output region.
  auto newMap = [this](const RegionType & region)
  {
    PosteriorImagePtr image = PosteriorImageType::New();
    image->SetLargestPossibleRegion(m_Target->GetLargestPossibleRegion());
    image->SetRequestedRegion(region);
    image->SetBufferedRegion(region);
    image->Allocate();
    image->FillBuffer(0.0f);
    return image;
  };
  m_PosteriorMap.clear();
  std::vector<float *>              posteriorBuffers;
  std::vector<RegionType>           posteriorBoxes;
  std::vector<PosteriorImageType *> posteriorImages;
  PosteriorImagePtr                 countermap;
  if (m_RetainPosteriorMaps)
  {
    for (const auto & entry : labelBoxes)
    {
      RegionType box = entry.second;
      box.PadByRadius(m_SearchRadius);
      if (!box.Crop(outRegion))
      {
        box = RegionType(outRegion.GetIndex(), SizeType::Filled(0));
      }
      PosteriorImagePtr map = newMap(box);
      m_PosteriorMap[entry.first] = map;
      posteriorBuffers.push_back(map->GetBufferPointer());
      posteriorImages.push_back(map);
      posteriorBoxes.push_back(box);
    }
    countermap = newMap(outRegion);
  }

  const SizeType  outSize = outRegion.GetSize();
  const IndexType outStart = outRegion.GetIndex();
  const size_t    nVoxels = outRegion.GetNumberOfPixels();
  const size_t    lineLength = outSize[0];
  const size_t    nSlices = outSize[D - 1];
  const size_t    sliceVoxels = nSlices > 0 ? nVoxels / nSlices : 0;

  // Patch positions as index offsets, and as offsets in the output region's
  // buffer.
  std::vector<typename InputImageType::OffsetType> patchIndexOffsets(nPatch);
  std::vector<OffsetValueType>                     offPatchOut(nPatch);
  {
    NIter itTarget(m_PatchRadius, m_Target, m_Target->GetRequestedRegion());
    for (size_t ni = 0; ni < nPatch; ++ni)
    {
      patchIndexOffsets[ni] = itTarget.GetOffset(ni);
      OffsetValueType stride = 1;
      for (unsigned int d = 0; d < D; ++d)
      {
        offPatchOut[ni] += patchIndexOffsets[ni][d] * stride;
        stride *= static_cast<OffsetValueType>(outSize[d]);
      }
    }
  }

  const float *              targetBuffer = m_Target->GetBufferPointer();
  std::vector<const float *> atlasBuffers(n);
  std::vector<const float *> segBuffers(n);
  std::vector<const float *> atlasEnds(n);
  for (unsigned int i = 0; i < n; ++i)
  {
    atlasBuffers[i] = m_Atlases[i]->GetBufferPointer();
    atlasEnds[i] = atlasBuffers[i] + m_Atlases[i]->GetBufferedRegion().GetNumberOfPixels();
    segBuffers[i] = m_AtlasSegs[i]->GetBufferPointer();
  }

  // The voting atlases of one voxel: weight and the label-buffer position of
  // the best match.
  struct Vote
  {
    unsigned int    atlas;
    double          weight;
    OffsetValueType segCentre;
  };
  // Voxels are fused in blocks of whole slices: the voxels of a block in
  // parallel, their votes in voxel order (the scheduler below), since the
  // vote sums are single-precision and their order matters.
  // A block's results take about 24 * n bytes per voxel; a few blocks of a
  // fiftieth of the region each keep them small beside the n images while
  // leaving every worker enough lines.
  const size_t targetBlockVoxels = std::min<size_t>(size_t{ 1 } << 15, std::max<size_t>(2048, nVoxels / 50));
  const size_t slicesPerBlock = std::max<size_t>(1, targetBlockVoxels / std::max<size_t>(1, sliceVoxels));
  const size_t blockVoxels = slicesPerBlock * sliceVoxels;
  struct BlockResults
  {
    std::vector<int>  voteCount;
    std::vector<Vote> votes;
  };
  constexpr size_t          ringSize = 4;
  std::vector<BlockResults> results(ringSize);
  for (BlockResults & block : results)
  {
    block.voteCount.resize(blockVoxels);
    block.votes.resize(blockVoxels * std::max(1u, n));
  }

  const size_t searchRowLength = 2 * m_SearchRadius[0] + 1;
  const size_t searchRows = nSearch / searchRowLength;
  struct Workspace
  {
    std::vector<float>                     normAtlases;
    std::vector<double>                    weights;
    std::vector<OffsetValueType>           segCentres;
    std::vector<long>                      histogram;
    std::vector<float>                     searchScratch;
    std::vector<unsigned int>              usable;
    std::vector<float>                     patchColumns;
    std::vector<float>                     squaredDistances;
    MatrixType                             Dis;
    std::unique_ptr<IsomapEmbedder>        embedder;
    std::unique_ptr<grenvo::LinePatchSums> lineSums;
    // Per voxel of the line being fused: whether it is fused, whether its
    // target patch is flat, its normalised target patch, and its best match
    // in every atlas.
    std::vector<char>              lineFused;
    std::vector<char>              lineFlat;
    std::vector<float>             lineTargets;
    std::vector<grenvo::BestMatch> lineBest;
  };
  // The best patches are also kept as the columns of a patch-element-major
  // matrix, so that their distances are computed in vector lanes.
  const size_t patchStride = (static_cast<size_t>(n) + 8) / 8 * 8;
  // One worker per thread of the pool at most: a work unit beyond that would
  // only wait in the pool's queue until the lines run out.
  const unsigned int nWorkers =
    std::max(1u, std::min(this->GetNumberOfWorkUnits(), this->GetMultiThreader()->GetMaximumNumberOfThreads()));
  // A worker searches up to this many neighbouring lines at a time. Lines
  // that follow each other in one slice see the same candidate rows shifted
  // by one along axis 1, so the shared sums are kept per candidate row of
  // such a group of lines: the window rows along axis 1 of its lines, for
  // each window layer beyond.
  constexpr size_t maxLinesPerTake = 8;
  const size_t     searchSpan1 = D > 1 ? 2 * m_SearchRadius[1] + 1 : 1;
  const size_t     searchLayers = searchRows / searchSpan1;
  const size_t     sumRows1 = maxLinesPerTake - 1 + searchSpan1;
  const size_t     sumRows = sumRows1 * searchLayers;
  const size_t     linesPerLayer = D > 1 ? outSize[1] : 1;
  // The shared-sums row of window row r for a group's first line; line j of
  // the group reads row r at that row plus j.
  std::vector<size_t> windowSumRow(searchRows);
  for (size_t r = 0; r < searchRows; ++r)
  {
    windowSumRow[r] = r % searchSpan1 + sumRows1 * (r / searchSpan1);
  }
  std::vector<Workspace> workspaces(nWorkers);
  for (Workspace & ws : workspaces)
  {
    ws.normAtlases.resize(static_cast<size_t>(n) * nPatch);
    ws.weights.resize(n);
    ws.segCentres.resize(n);
    ws.histogram.assign(searchHisto.size(), 0);
    ws.searchScratch.resize(4 * nSearch + grenvo::LinePatchSums::BlockLength);
    ws.patchColumns.assign(nPatch * patchStride, 0.0f);
    ws.squaredDistances.resize(patchStride);
    ws.Dis.set_size(n + 1, n + 1);
    ws.embedder.reset(new IsomapEmbedder(n + 1, std::min(m_dims, static_cast<int>(n + 1))));
    ws.lineSums.reset(new grenvo::LinePatchSums(sumRows, lineLength, m_SearchRadius[0]));
    ws.lineFused.resize(maxLinesPerTake * lineLength);
    ws.lineFlat.resize(maxLinesPerTake * lineLength);
    ws.lineTargets.resize(maxLinesPerTake * lineLength * nPatch);
    ws.lineBest.resize(maxLinesPerTake * lineLength * n);
  }

  const int K = m_K;
  // The index of the voxel at a linear position of the output region.
  auto indexOfVoxel = [&outStart, &outSize](size_t v)
  {
    IndexType x = outStart;
    for (unsigned int d = 0; d < D; ++d)
    {
      x[d] += static_cast<IndexValueType>(v % outSize[d]);
      v /= outSize[d];
    }
    return x;
  };

  // The searches of a few neighbouring lines run atlas by atlas over their
  // voxels: the atlas rows that one voxel's window brings into the cache serve
  // its neighbours', and the candidates' sums are formed once for the lines.
  // The voxel at position t of line j of the take has slot j * lineLength + t.
  auto searchLines = [&](size_t firstLine, size_t count, Workspace & ws)
  {
    for (size_t j = 0; j < count; ++j)
    {
      IndexType x = indexOfVoxel((firstLine + j) * lineLength);
      for (size_t t = 0; t < lineLength; ++t, ++x[0])
      {
        const size_t s = j * lineLength + t;
        const bool   fused = !m_Mask || m_Mask->GetPixel(x) != 0.0f;
        bool         labelled = false;
        for (unsigned int i = 0; i < n && fused && !labelled; ++i)
        {
          labelled = segBuffers[i][m_AtlasSegs[i]->ComputeOffset(x)] != 0.0f;
        }
        ws.lineFused[s] = fused && labelled;
        if (!ws.lineFused[s])
        {
          continue;
        }
        const float * pTargetCurrent = targetBuffer + m_Target->ComputeOffset(x);
        float *       normTarget = ws.lineTargets.data() + s * nPatch;
        float         mu = 0.0f;
        float         sigma = 0.0f;
        grenvo::PatchStats(pTargetCurrent, nPatch, offPatchTarget.get(), mu, sigma);
        grenvo::NormalisePatch(pTargetCurrent, nPatch, offPatchTarget.get(), mu, sigma, normTarget);
        ws.lineFlat[s] = grenvo::IsFlatPatch(normTarget, nPatch);
      }
    }

    for (unsigned int i = 0; i < n; ++i)
    {
      size_t groupFirst = 0;
      for (size_t j = 0; j < count; ++j)
      {
        if (j == 0 || (firstLine + j) / linesPerLayer != (firstLine + groupFirst) / linesPerLayer)
        {
          groupFirst = j;
          ws.lineSums->StartLine();
        }
        const size_t  shift = j - groupFirst;
        const float * pAtlasFirst =
          atlasBuffers[i] + m_Atlases[i]->ComputeOffset(indexOfVoxel((firstLine + j) * lineLength));
        for (size_t t = 0; t < lineLength; ++t)
        {
          const size_t s = j * lineLength + t;
          if (!ws.lineFused[s])
          {
            continue;
          }
          const grenvo::SearchWindow window{ pAtlasFirst + t,
                                             ws.lineTargets.data() + s * nPatch,
                                             nPatch,
                                             offPatchAtlas[i].get(),
                                             offSearchAtlas[i].get(),
                                             nSearch,
                                             searchRowLength,
                                             atlasEnds[i] };
          grenvo::BestMatch &        best = ws.lineBest[s * n + i];
          if (ws.lineFlat[s])
          {
            best = grenvo::CentreMatch(
              window.atlasCentre, window.normTarget, nPatch, window.offPatch, window.offSearch, nSearch);
            continue;
          }
          // The candidates' sums come from the shared sums, row by row, in
          // whole vectors of eight: the floats a row's copy writes past its
          // end are overwritten by the next row's copy, or by the next array.
          float * sum = ws.searchScratch.data();
          float * ssq = sum + nSearch;
          for (size_t r = 0; r < searchRows; ++r)
          {
            const size_t  sumRow = windowSumRow[r] + shift;
            const size_t  firstOfRow = r * searchRowLength;
            const float * rowBase = pAtlasFirst + offSearchAtlas[i][firstOfRow];
            ws.lineSums->Prepare(sumRow, t, searchRowLength, rowBase, offPatchAtlas[i].get(), nPatch);
            grenvo::LinePatchSums::CopyRow(ws.lineSums->Sums(sumRow) + t, searchRowLength, sum + firstOfRow);
          }
          for (size_t r = 0; r < searchRows; ++r)
          {
            grenvo::LinePatchSums::CopyRow(
              ws.lineSums->Squares(windowSumRow[r] + shift) + t, searchRowLength, ssq + r * searchRowLength);
          }
          best = grenvo::FindBestMatchFromSums(window, ws.searchScratch.data());
        }
      }
    }
  };

  // The rest of the fusion of the voxel in slot t of the lines that
  // searchLines has searched: embedding, weights and votes.
  auto fuseVoxel = [&](const IndexType & x, size_t t, Workspace & ws, Vote * voxelVotes) -> int
  {
    if (!ws.lineFused[t])
    {
      return -1;
    }
    const float * normTarget = ws.lineTargets.data() + t * nPatch;
    for (unsigned int i = 0; i < n; ++i)
    {
      const float *           pAtlasCurrent = atlasBuffers[i] + m_Atlases[i]->ComputeOffset(x);
      const grenvo::BestMatch best = ws.lineBest[t * n + i];
      ws.histogram[manhattan[best.k]] += 1;
      const float * bestMatchPtr = pAtlasCurrent + offSearchAtlas[i][best.k];
      grenvo::NormaliseBestPatch(
        bestMatchPtr, nPatch, offPatchAtlas[i].get(), best.sum, best.ssq, ws.normAtlases.data() + i * nPatch);
      ws.segCentres[i] = bestMatchPtr - atlasBuffers[i];
      const float * normalised = ws.normAtlases.data() + i * nPatch;
      for (size_t m = 0; m < nPatch; ++m)
      {
        ws.patchColumns[m * patchStride + i] = normalised[m];
      }
    }

    // Non-finite intensities leave non-finite normalised patches, which the
    // embedding cannot take: such atlases are left out, and a non-finite
    // target patch gives every remaining atlas the same weight.
    ws.usable.clear();
    for (unsigned int i = 0; i < n; ++i)
    {
      if (grenvo::AllFinite(ws.normAtlases.data() + i * nPatch, nPatch))
      {
        ws.usable.push_back(i);
      }
    }
    const bool targetFinite = grenvo::AllFinite(normTarget, nPatch);
    if (ws.usable.size() == n && targetFinite)
    {
      // PatchDistance for every pair, in vector lanes over one side of it.
      MatrixType & Dis = ws.Dis;
      float *      squared = ws.squaredDistances.data();
      for (unsigned int j = 0; j < n; ++j)
      {
        grenvo::SquaredPatchDistances(
          ws.patchColumns.data(), patchStride, j + 1, ws.normAtlases.data() + j * nPatch, nPatch, squared);
        for (unsigned int k = 0; k <= j; ++k)
        {
          const float dval = std::sqrt(squared[k]);
          Dis(j, k) = Dis(k, j) = dval;
        }
      }
      grenvo::SquaredPatchDistances(ws.patchColumns.data(), patchStride, n, normTarget, nPatch, squared);
      for (unsigned int j = 0; j < n; ++j)
      {
        const float tval = std::sqrt(squared[j]);
        Dis(j, n) = Dis(n, j) = tval;
      }
      Dis.fill_diagonal(0.0);
      grenvo::AtlasWeights(ws.embedder->Embed(Dis, K), n, ws.weights.data());
    }
    else
    {
      std::fill(ws.weights.begin(), ws.weights.end(), 0.0);
      const unsigned int m = static_cast<unsigned int>(ws.usable.size());
      if (m > 0 && !targetFinite)
      {
        for (const unsigned int i : ws.usable)
        {
          ws.weights[i] = 1.0 / m;
        }
      }
      else if (m > 0)
      {
        MatrixType Dis(m + 1, m + 1, 0.0);
        for (unsigned int j = 0; j < m; ++j)
        {
          const float * patchJ = ws.normAtlases.data() + ws.usable[j] * nPatch;
          for (unsigned int k = 0; k < j; ++k)
          {
            Dis(j, k) = Dis(k, j) =
              grenvo::PatchDistance(patchJ, ws.normAtlases.data() + ws.usable[k] * nPatch, nPatch);
          }
          Dis(j, m) = Dis(m, j) = grenvo::PatchDistance(patchJ, normTarget, nPatch);
        }
        IsomapEmbedder      embedder(m + 1, std::min(m_dims, static_cast<int>(m + 1)));
        std::vector<double> weights(m);
        grenvo::AtlasWeights(embedder.Embed(Dis, K), m, weights.data());
        for (unsigned int j = 0; j < m; ++j)
        {
          ws.weights[ws.usable[j]] = weights[j];
        }
      }
    }

    int count = 0;
    for (unsigned int i = 0; i < n; ++i)
    {
      if (ws.weights[i] > 0.001)
      {
        voxelVotes[count++] = Vote{ i, ws.weights[i], ws.segCentres[i] };
      }
    }
    return count;
  };

  // Label values are mostly small whole numbers: those find their index in a
  // table, any other value by binary search.
  constexpr int       directLabels = 256;
  std::vector<size_t> directIndex(directLabels, labels.size());
  for (size_t l = 0; l < labels.size(); ++l)
  {
    if (labels[l] >= 0.0f && labels[l] < static_cast<float>(directLabels) &&
        labels[l] == static_cast<float>(static_cast<int>(labels[l])))
    {
      directIndex[static_cast<size_t>(labels[l])] = l;
    }
  }
  auto labelIndex = [&labels, &directIndex](float label)
  {
    if (label >= 0.0f && label < static_cast<float>(directLabels) &&
        label == static_cast<float>(static_cast<int>(label)))
    {
      return directIndex[static_cast<size_t>(label)];
    }
    const size_t l = static_cast<size_t>(std::lower_bound(labels.begin(), labels.end(), label) - labels.begin());
    return l < labels.size() && labels[l] == label ? l : labels.size();
  };

  // The votes of a block are added by up to eight threads at once, each into
  // the output rows of its own part (row r of every slice belongs to part
  // r mod parts), so that every accumulator still receives its votes in voxel
  // order.
  const size_t voteParts = std::min<size_t>(nWorkers, 8);
  const size_t patchReach = m_PatchRadius[D - 1];
  // A patch element moves its voxel's votes by a fixed number of rows within
  // the slice, so which elements reach a part's rows depends only on the
  // voxel's row modulo the number of parts: each part walks just those.
  std::vector<std::vector<unsigned int>> partElements(voteParts * voteParts);
  for (size_t ni = 0; ni < nPatch; ++ni)
  {
    OffsetValueType rowShift = 0;
    OffsetValueType rowStride = 1;
    for (unsigned int d = 1; d + 1 < D; ++d)
    {
      rowShift += patchIndexOffsets[ni][d] * rowStride;
      rowStride *= static_cast<OffsetValueType>(outSize[d]);
    }
    const OffsetValueType parts = static_cast<OffsetValueType>(voteParts);
    for (size_t residue = 0; residue < voteParts; ++residue)
    {
      const OffsetValueType part = ((static_cast<OffsetValueType>(residue) + rowShift) % parts + parts) % parts;
      partElements[residue * voteParts + static_cast<size_t>(part)].push_back(static_cast<unsigned int>(ni));
    }
  }
  const size_t                               windowSlices = slicesPerBlock + 2 * patchReach + 1;
  std::unique_ptr<grenvo::SlidingLabelVotes> sliding;
  if (!m_RetainPosteriorMaps)
  {
    sliding.reset(
      new grenvo::SlidingLabelVotes(labels.size(), lineLength, sliceVoxels, nSlices, windowSlices, voteParts));
  }
  float * const counterBuffer = countermap ? countermap->GetBufferPointer() : nullptr;

  // Where each label's votes go: its part of the sliding window, or its
  // posterior map, whose buffer covers the map's box.
  std::vector<float *> slidingVotes;
  if (sliding)
  {
    for (size_t l = 0; l < labels.size(); ++l)
    {
      slidingVotes.push_back(sliding->Votes(l));
    }
  }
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
  std::vector<BoxLayout> posteriorLayouts;
  for (const RegionType & box : posteriorBoxes)
  {
    BoxLayout       layout;
    OffsetValueType stride = 1;
    layout.start = box.GetIndex();
    for (unsigned int d = 0; d < D; ++d)
    {
      layout.stride[d] = stride;
      stride *= static_cast<OffsetValueType>(box.GetSize(d));
    }
    posteriorLayouts.push_back(layout);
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

  long iter = 0;
  // Adds the votes of the voxels of one block, in voxel order.
  auto voteBlock = [&](size_t firstSlice, size_t endSlice, const BlockResults & block, size_t part)
  {
    std::vector<PatchTarget> targets;
    targets.reserve(nPatch);
    if (sliding)
    {
      sliding->OpenUpTo(endSlice + patchReach, part);
    }
    const size_t firstVoxel = firstSlice * sliceVoxels;
    const size_t endVoxel = endSlice * sliceVoxels;
    for (size_t v = firstVoxel; v < endVoxel; ++v)
    {
      const size_t slot = v - firstVoxel;
      const int    nVotes = block.voteCount[slot];
      if (nVotes < 0)
      {
        continue;
      }
      const IndexType x = indexOfVoxel(v);
      bool            interior = true;
      for (unsigned int d = 0; d < D; ++d)
      {
        const IndexValueType r = static_cast<IndexValueType>(m_PatchRadius[d]);
        interior =
          interior && x[d] - r >= outStart[d] && x[d] + r < outStart[d] + static_cast<IndexValueType>(outSize[d]);
      }
      const Vote * voxelVotes = block.votes.data() + slot * n;
      const size_t rowResidue = grenvo::SlidingLabelVotes::PartOfVoxel(v, lineLength, sliceVoxels, voteParts);
      targets.clear();
      for (const unsigned int ni : partElements[rowResidue * voteParts + part])
      {
        const IndexType idx = x + patchIndexOffsets[ni];
        if (!interior && !outRegion.IsInside(idx))
        {
          continue;
        }
        const size_t target = static_cast<size_t>(static_cast<OffsetValueType>(v) + offPatchOut[ni]);
        assert(grenvo::SlidingLabelVotes::PartOfVoxel(target, lineLength, sliceVoxels, voteParts) == part);
        targets.push_back({ ni, target, sliding ? sliding->Position(target) : 0, idx });
      }
      // Atlas by atlas over the whole patch: an accumulator gets at most one
      // vote of each atlas from this voxel, so its votes still come in atlas
      // order, and neighbouring votes no longer wait for each other.
      for (int k = 0; k < nVotes; ++k)
      {
        const Vote &  vote = voxelVotes[k];
        const float * seg = segBuffers[vote.atlas] + vote.segCentre;
        const int *   segOffsets = offPatchSeg[vote.atlas].get();
        for (const PatchTarget & t : targets)
        {
          const size_t l = labelIndex(seg[segOffsets[t.element]]);
          if (l == labels.size())
          {
            continue;
          }
          float * accumulator = nullptr;
          if (sliding)
          {
            accumulator = slidingVotes[l] + t.inWindow;
          }
          else
          {
            accumulator = posteriorBuffers[l] + posteriorLayouts[l].Offset(t.index);
            counterBuffer[t.voxel] = static_cast<float>(vote.weight + static_cast<double>(counterBuffer[t.voxel]));
          }
          *accumulator = static_cast<float>(vote.weight + static_cast<double>(*accumulator));
        }
      }
      if (part == 0)
      {
        ++iter;
        if (iter % 1000 == 0)
        {
          std::cout << "." << std::flush;
        }
      }
    }
    if (sliding)
    {
      sliding->DecideUpTo(
        endSlice >= nSlices ? nSlices : endSlice - std::min(endSlice, patchReach), part, labels, outBuffer);
    }
    if (part == 0)
    {
      this->UpdateProgress(static_cast<float>(endSlice) / static_cast<float>(nSlices));
    }
  };

  // Workers take lines in region order from one counter and write their
  // results into a ring of blocks. Each part's votes are added block by block
  // in order by whichever worker holds that part at the time, so votes reach
  // every accumulator in voxel order without a barrier between blocks; a
  // worker whose block's ring slot still holds a block not voted by every
  // part waits for it.
  const size_t linesPerBlock = slicesPerBlock * sliceVoxels / std::max<size_t>(1, lineLength);
  const size_t nBlocks = slicesPerBlock > 0 ? (nSlices + slicesPerBlock - 1) / slicesPerBlock : 0;
  const size_t nLinesAll = lineLength > 0 ? nVoxels / lineLength : 0;
  auto         linesOfBlock = [&](size_t b)
  { return std::min(linesPerBlock, nLinesAll - std::min(nLinesAll, b * linesPerBlock)); };
  std::atomic<size_t>              nextTake{ 0 };
  std::vector<std::atomic<size_t>> linesLeft(ringSize);
  std::vector<std::atomic<long>>   completedBlock(ringSize); // the complete block a slot holds, or -1
  for (size_t r = 0; r < ringSize; ++r)
  {
    linesLeft[r] = linesOfBlock(r);
    completedBlock[r] = -1;
  }
  std::vector<std::atomic<size_t>> partVoted(voteParts); // blocks voted by each part
  std::vector<std::atomic<bool>>   partBusy(voteParts);
  for (size_t p = 0; p < voteParts; ++p)
  {
    partVoted[p] = 0;
    partBusy[p] = false;
  }
  std::mutex              slotMutex;
  std::condition_variable slotFreed;
  size_t                  votedBlocks = 0; // voted by every part; guarded by slotMutex
  std::atomic<bool>       failed{ false };
  std::exception_ptr      failure;

  auto isComplete = [&](size_t b)
  { return b < nBlocks && completedBlock[b % ringSize].load(std::memory_order_acquire) == static_cast<long>(b); };
  // Frees the slots of the blocks that every part has voted.
  auto releaseVotedSlots = [&]()
  {
    {
      const std::lock_guard<std::mutex> lock(slotMutex);
      size_t                            everyPart = nBlocks;
      for (size_t p = 0; p < voteParts; ++p)
      {
        everyPart = std::min<size_t>(everyPart, partVoted[p].load(std::memory_order_acquire));
      }
      for (; votedBlocks < everyPart; ++votedBlocks)
      {
        const size_t slot = votedBlocks % ringSize;
        linesLeft[slot] = linesOfBlock(votedBlocks + ringSize);
        completedBlock[slot].store(-1, std::memory_order_release);
      }
    }
    slotFreed.notify_all();
  };
  // Votes every complete block of every part that no other worker holds.
  auto voteCompleteBlocks = [&](size_t firstPart)
  {
    for (size_t q = 0; q < voteParts; ++q)
    {
      const size_t p = (firstPart + q) % voteParts;
      for (;;)
      {
        bool idle = false;
        if (!partBusy[p].compare_exchange_strong(idle, true, std::memory_order_acq_rel))
        {
          break;
        }
        size_t b = partVoted[p].load(std::memory_order_acquire);
        bool   votedAny = false;
        while (isComplete(b))
        {
          const size_t first = b * slicesPerBlock;
          voteBlock(first, std::min(nSlices, first + slicesPerBlock), results[b % ringSize], p);
          partVoted[p].store(++b, std::memory_order_release);
          votedAny = true;
        }
        partBusy[p].store(false, std::memory_order_release);
        if (votedAny)
        {
          releaseVotedSlots();
        }
        // A block may have completed after the check above, while the part
        // was still held: look again now that it is free.
        if (!isComplete(b))
        {
          break;
        }
      }
    }
  };
  // A worker takes a few neighbouring lines of a block at a time: their
  // search windows overlap almost wholly, so the atlas rows that one line
  // brings into the core's cache serve the next.
  const size_t linesPerTake = std::max<size_t>(1, std::min<size_t>(maxLinesPerTake, linesPerBlock / nWorkers));
  const size_t takesPerBlock = std::max<size_t>(1, (linesPerBlock + linesPerTake - 1) / linesPerTake);
  auto         work = [&](Workspace & ws, size_t worker)
  {
    for (size_t take = nextTake++; !failed; take = nextTake++)
    {
      const size_t b = take / takesPerBlock;
      const size_t firstLine = b * linesPerBlock + (take % takesPerBlock) * linesPerTake;
      if (b >= nBlocks)
      {
        break;
      }
      const size_t endLine = std::min({ firstLine + linesPerTake, (b + 1) * linesPerBlock, nLinesAll });
      if (firstLine >= endLine)
      {
        continue;
      }
      voteCompleteBlocks(worker);
      {
        std::unique_lock<std::mutex> lock(slotMutex);
        slotFreed.wait(lock, [&]() { return votedBlocks + ringSize > b || failed; });
      }
      if (failed)
      {
        return;
      }
      BlockResults & block = results[b % ringSize];
      const size_t   blockFirst = b * slicesPerBlock * sliceVoxels;
      searchLines(firstLine, endLine - firstLine, ws);
      for (size_t line = firstLine; line < endLine; ++line)
      {
        const size_t first = line * lineLength;
        IndexType    x = indexOfVoxel(first);
        for (size_t t = 0; t < lineLength; ++t, ++x[0])
        {
          const size_t slot = first + t - blockFirst;
          block.voteCount[slot] = fuseVoxel(x, (line - firstLine) * lineLength + t, ws, block.votes.data() + slot * n);
        }
      }
      if (linesLeft[b % ringSize].fetch_sub(endLine - firstLine) == endLine - firstLine)
      {
        completedBlock[b % ringSize].store(static_cast<long>(b), std::memory_order_release);
        voteCompleteBlocks(worker);
      }
    }
    voteCompleteBlocks(worker);
  };

  MultiThreaderBase * threader = this->GetMultiThreader();
  threader->SetNumberOfWorkUnits(nWorkers);
  threader->ParallelizeArray(
    0,
    nWorkers,
    [&](SizeValueType worker)
    {
      try
      {
        work(workspaces[worker], worker);
      }
      catch (...)
      {
        const std::lock_guard<std::mutex> lock(slotMutex);
        if (!failure)
        {
          failure = std::current_exception();
        }
        failed = true;
        slotFreed.notify_all();
      }
    },
    nullptr);
  if (failure)
  {
    std::rethrow_exception(failure);
  }
  // Every block completion hands its votes on, so nothing is left here; this
  // only makes sure of it.
  voteCompleteBlocks(0);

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
  // A voxel's label and posteriors depend on its own sums only: slices are
  // decided and normalised in parallel.
  auto sliceOf = [](RegionType region, IndexValueType slice)
  {
    region.SetIndex(D - 1, slice);
    region.SetSize(D - 1, 1);
    return region;
  };
  if (!sliding)
  {
    threader->ParallelizeArray(
      0,
      nSlices,
      [&](SizeValueType slice)
      {
        ImageRegionConstIteratorWithIndex<OutputImageType> it(
          output, sliceOf(outRegion, outStart[D - 1] + static_cast<IndexValueType>(slice)));
        for (size_t v = slice * sliceVoxels; !it.IsAtEnd(); ++v, ++it)
        {
          const IndexType x = it.GetIndex();
          outBuffer[v] = grenvo::WinningLabel(
            labels,
            [&](size_t l)
            { return posteriorBoxes[l].IsInside(x) ? posteriorBuffers[l][posteriorLayouts[l].Offset(x)] : 0.0f; });
        }
      },
      nullptr);
  }
  std::cout << std::endl << "VOTING finished" << std::endl;

  if (!m_RetainPosteriorMaps)
  {
    m_PosteriorMap.clear();
    return;
  }
  for (size_t l = 0; l < labels.size(); ++l)
  {
    const RegionType & box = posteriorBoxes[l];
    if (box.GetNumberOfPixels() == 0)
    {
      continue;
    }
    threader->ParallelizeArray(
      0,
      box.GetSize(D - 1),
      [&](SizeValueType slice)
      {
        for (ImageRegionIteratorWithIndex<PosteriorImageType> it(
               posteriorImages[l], sliceOf(box, box.GetIndex(D - 1) + static_cast<IndexValueType>(slice)));
             !it.IsAtEnd();
             ++it)
        {
          const float total = countermap->GetPixel(it.GetIndex());
          if (total > 0.0f)
          {
            it.Set(it.Get() / total);
          }
        }
      },
      nullptr);
  }
}

} // namespace itk

#endif
