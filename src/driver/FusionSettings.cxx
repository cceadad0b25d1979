#include "FusionSettings.h"

#include <sstream>

namespace grenvo
{

template <unsigned int D>
std::string
SettingsProblem(const FusionSettings<D> & settings, size_t atlases, size_t labels)
{
  bool onePixelPatch = true;
  for (unsigned int d = 0; d < D; ++d)
  {
    onePixelPatch = onePixelPatch && settings.patchRadius[d] == 0;
  }
  std::ostringstream problem;
  if (atlases != labels)
  {
    problem << "Unequal numbers of atlas and label images: " << atlases << " after -g, " << labels << " after -l";
  }
  else if (atlases == 0)
  {
    problem << "no atlas images given (-g)";
  }
  else if (onePixelPatch)
  {
    problem << "Patch radius " << settings.patchRadius
            << " is too small: a patch needs at least one axis with radius 1 or more (-rp)";
  }
  else if (settings.K < 0)
  {
    problem << "Invalid Isomap parameter K = " << settings.K << " (-m): it must be at least 0";
  }
  else if (settings.dims < 1)
  {
    problem << "Invalid Isomap parameter dims = " << settings.dims << " (-m): it must be at least 1";
  }
  else if (static_cast<size_t>(settings.dims) > atlases + 1)
  {
    problem << "Invalid Isomap parameter dims = " << settings.dims
            << " (-m): it must not exceed the number of atlases plus 1 (" << atlases + 1 << ")";
  }
  return problem.str();
}

template std::string
SettingsProblem<2>(const FusionSettings<2> &, size_t, size_t);
template std::string
SettingsProblem<3>(const FusionSettings<3> &, size_t, size_t);

} // namespace grenvo
