#ifndef AtlasWeighting_h
#define AtlasWeighting_h

#include "FastIsomapEmbedder.h"
#include "isomap.h"

#include <cstddef>
#include <vector>

namespace grenvo
{

/** Atlas weights from the embedding `Ycoords` (column n is the target): the
 * inverse square of the squared embedded distance, normalised to sum 1.
 * Atlases that coincide with the target (infinite raw weight) share the whole
 * weight; an atlas whose weight is not a number gets none. */
void
AtlasWeights(const MatrixType & Ycoords, unsigned int n, double * W);

/** The weights of the atlases at one voxel: the distances between the
 * normalised best patches of the atlases and the normalised target patch,
 * their Isomap embedding (FastIsomapEmbedder: K neighbours, `dims` axes) and
 * the weights that fall with the embedded distance to the target
 * (AtlasWeights).
 *
 * Non-finite intensities leave non-finite normalised patches, which the
 * embedding cannot take: such atlases get no weight and the others are
 * embedded alone; a non-finite target patch gives every finite atlas the same
 * weight. All storage is made by the constructor; one object serves one
 * thread at a time. */
class AtlasWeighting
{
public:
  AtlasWeighting(unsigned int numberOfAtlases, size_t patchLength, int dims);

  /** Where the normalised best patch of `atlas` goes (patchLength floats)
   * before Weigh. */
  float *
  AtlasPatch(unsigned int atlas)
  {
    return m_AtlasPatches.data() + atlas * m_PatchLength;
  }

  /** The weight of every atlas for the normalised target patch `target`,
   * from the atlas patches in place; valid until the next call. */
  const double *
  Weigh(const float * target, int K);

private:
  void
  WeighAll(const float * target, int K);
  void
  WeighFinite(const float * target, int K);

  unsigned int m_NumberOfAtlases;
  size_t       m_PatchLength;
  int          m_dims;
  // The atlas patches again, as the columns of a patch-element-major matrix,
  // so that their distances are computed in vector lanes.
  size_t                    m_ColumnStride;
  std::vector<float>        m_AtlasPatches;
  std::vector<float>        m_PatchColumns;
  std::vector<float>        m_SquaredDistances;
  std::vector<unsigned int> m_Finite;
  std::vector<double>       m_Weights;
  MatrixType                m_Distances;
  FastIsomapEmbedder        m_Embedder;
};

} // namespace grenvo

#endif
