#ifndef grenvo_LabelCodes_h
#define grenvo_LabelCodes_h

// A label image held as one byte per voxel: each voxel's position among the image's own label values, ascending.
// A quarter of the float image's memory, and the same values.

#include "LabelBoxes.h"

#include "itkImage.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace grenvo
{

template <unsigned int D>
struct CodedLabels
{
  using CodeImage = itk::Image<uint8_t, D>;

  typename CodeImage::Pointer codes;  // on the label image's grid and regions
  std::vector<float>          values; // ascending, each once: code c stands for values[c]
};

namespace detail
{

// The code of each distinct bit pattern, in the order of first sight; false past 256 patterns.
class FirstSeenCodes
{
public:
  bool
  Add(uint32_t bits, uint8_t & code)
  {
    size_t slot = (bits * 2654435761u) >> 23; // 512 slots, at most 256 used
    while (m_Used[slot])
    {
      if (m_Bits[slot] == bits)
      {
        code = m_Codes[slot];
        return true;
      }
      slot = (slot + 1) & 511u;
    }
    if (m_Seen.size() == 256)
    {
      return false;
    }
    m_Used[slot] = true;
    m_Bits[slot] = bits;
    m_Codes[slot] = code = static_cast<uint8_t>(m_Seen.size());
    m_Seen.push_back(bits);
    return true;
  }

  const std::vector<uint32_t> &
  Seen() const
  {
    return m_Seen;
  }

private:
  std::array<bool, 512>     m_Used{};
  std::array<uint32_t, 512> m_Bits{};
  std::array<uint8_t, 512>  m_Codes{};
  std::vector<uint32_t>     m_Seen;
};

} // namespace detail

/** `image` coded, or false (and `coded` untouched) where a byte per voxel cannot say the same: more than 256
 * distinct values, a not-a-number value, or -0 (which a label map would not tell from 0). */
template <unsigned int D>
bool
EncodeLabels(const itk::Image<float, D> * image, CodedLabels<D> & coded)
{
  const size_t                                count = image->GetBufferedRegion().GetNumberOfPixels();
  const float *                               values = image->GetBufferPointer();
  typename CodedLabels<D>::CodeImage::Pointer codes = CodedLabels<D>::CodeImage::New();
  codes->CopyInformation(image);
  codes->SetBufferedRegion(image->GetBufferedRegion());
  codes->SetRequestedRegion(image->GetRequestedRegion());
  codes->Allocate();
  uint8_t *              out = codes->GetBufferPointer();
  detail::FirstSeenCodes seen;
  uint32_t               previous = 0;
  uint8_t                code = 0;
  for (size_t v = 0; v < count; ++v)
  {
    uint32_t bits = 0;
    std::memcpy(&bits, values + v, sizeof bits);
    if (v == 0 || bits != previous)
    {
      if ((bits & 0x7fffffffu) > 0x7f800000u || bits == 0x80000000u || !seen.Add(bits, code))
      {
        return false;
      }
      previous = bits;
    }
    out[v] = code;
  }
  // Distinct bit patterns without NaN and -0 are distinct values: sorted, they are ascending.
  std::vector<float> firstSeen(seen.Seen().size());
  std::memcpy(firstSeen.data(), seen.Seen().data(), firstSeen.size() * sizeof(float));
  std::vector<float> ascending = firstSeen;
  std::sort(ascending.begin(), ascending.end());
  std::array<uint8_t, 256> rank{};
  for (size_t c = 0; c < firstSeen.size(); ++c)
  {
    rank[c] =
      static_cast<uint8_t>(std::lower_bound(ascending.begin(), ascending.end(), firstSeen[c]) - ascending.begin());
  }
  for (size_t v = 0; v < count; ++v)
  {
    out[v] = rank[out[v]];
  }
  coded.codes = codes;
  coded.values = std::move(ascending);
  return true;
}

/** The label image of `codes` (voxel v coded codes[v], from new[]; code c standing for values[c], ascending, each
 * once) on the grid and largest region of `information`, which takes over `codes`. */
template <unsigned int D>
CodedLabels<D>
AdoptLabelCodes(const itk::ImageBase<D> * information, std::unique_ptr<uint8_t[]> codes, std::vector<float> values)
{
  CodedLabels<D> coded;
  coded.codes = CodedLabels<D>::CodeImage::New();
  coded.codes->CopyInformation(information);
  const itk::ImageRegion<D> region = information->GetLargestPossibleRegion();
  coded.codes->SetRegions(region);
  coded.codes->GetPixelContainer()->SetImportPointer(codes.release(), region.GetNumberOfPixels(), true);
  coded.values = std::move(values);
  return coded;
}

/** The float label image that `coded` stands for, on its grid and regions. */
template <unsigned int D>
typename itk::Image<float, D>::Pointer
DecodeLabels(const CodedLabels<D> & coded)
{
  auto image = itk::Image<float, D>::New();
  image->CopyInformation(coded.codes);
  image->SetBufferedRegion(coded.codes->GetBufferedRegion());
  image->SetRequestedRegion(coded.codes->GetRequestedRegion());
  image->Allocate();
  const uint8_t * codes = coded.codes->GetBufferPointer();
  float *         out = image->GetBufferPointer();
  const size_t    count = coded.codes->GetBufferedRegion().GetNumberOfPixels();
  for (size_t v = 0; v < count; ++v)
  {
    out[v] = coded.values[codes[v]];
  }
  return image;
}

/** AddLabelBoxes for a label image given as `codes`, code c standing for values[c] (ascending, each once): the
 * same boxes under the same keys as a scan of that label image. */
template <unsigned int D>
void
AddCodedLabelBoxes(const itk::Image<uint8_t, D> *         codes,
                   const std::vector<float> &             values,
                   const itk::ImageRegion<D> &            region,
                   std::map<float, itk::ImageRegion<D>> & boxes)
{
  std::map<uint8_t, itk::ImageRegion<D>> byCode;
  AddLabelBoxes(codes, region, byCode);
  std::map<float, itk::ImageRegion<D>> byValue;
  for (const auto & [code, box] : byCode)
  {
    byValue.emplace(values[code], box);
  }
  MergeLabelBoxes(boxes, byValue);
}

} // namespace grenvo

#endif
