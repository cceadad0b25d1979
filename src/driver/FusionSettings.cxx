/*
 * Checks a fusion's settings against the numbers of images given and words a refusal as one line
 * naming the option at fault. SettingsProblem runs its tests in a fixed order and reports the
 * first that fails, the modality weights last; an empty string means that none failed. Its limit
 * on dims rests on FusedAtlasCount, so selecting fewer atlases tightens it. The text is returned,
 * not printed or thrown.
 */
#include "FusionSettings.h"

#include <cmath>
#include <sstream>

namespace grenvo
{

template <unsigned int D>
size_t
FusedAtlasCount(const FusionSettings<D> & settings, size_t atlases)
{
  // With 10 atlases, select = 4 gives 4, while 0, 10 and 12 all give 10.
  return settings.select > 0 && settings.select < atlases ? settings.select : atlases;
}

std::string
ModalityAtlasCountProblem(const std::string & target, size_t given, size_t atlases)
{
  return "-mg " + target + ": " + std::to_string(given) + (given == 1 ? " atlas image" : " atlas images") +
         " after the modality's target image, one per atlas needed (" + std::to_string(atlases) + ")";
}

namespace
{

// The modality weights as the command line takes them, W1xW2x...
std::string
WeightsText(const std::vector<double> & weights)
{
  std::ostringstream text;
  for (size_t m = 0; m < weights.size(); ++m)
  {
    text << (m > 0 ? "x" : "") << weights[m];
  }
  return text.str();
}

std::string
ModalityWeightsProblem(const std::vector<double> & weights, size_t modalities)
{
  std::ostringstream problem;
  // An empty list has to leave before the count test below, which it would fail.
  if (weights.empty())
  {
    return {};
  }
  for (const double weight : weights)
  {
    // Written as a negation so that not-a-number, for which every comparison is false, is refused
    // too.
    if (!(weight > 0.0) || !std::isfinite(weight))
    {
      problem << "Invalid modality weights " << WeightsText(weights)
              << " (-mw): every weight must be a finite number above 0";
      return problem.str();
    }
  }
  if (weights.size() != modalities)
  {
    problem << "Invalid modality weights " << WeightsText(weights) << " (-mw): " << weights.size()
            << (weights.size() == 1 ? " weight" : " weights") << " for " << modalities
            << (modalities == 1 ? " modality" : " modalities") << "; give one per modality, the first included";
  }
  return problem.str();
}

} // namespace

template <unsigned int D>
std::string
SettingsProblem(const FusionSettings<D> & settings, size_t atlases, size_t labels, size_t modalities)
{
  const size_t fused = FusedAtlasCount(settings, atlases);
  bool         onePixelPatch = true;
  for (unsigned int d = 0; d < D; ++d)
  {
    // One axis above 0 is enough: radius 0x0x1 passes, 0x0x0 does not.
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
  else if (static_cast<size_t>(settings.dims) > fused + 1)
  {
    // With 10 atlases and select = 4 the limit is 5, so dims = 6 is refused; without the selection
    // it would be 11. The cast in the condition relies on the branch above having refused negative
    // dims, which would become huge.
    problem << "Invalid Isomap parameter dims = " << settings.dims << " (-m): it must not exceed the number of atlases"
            << (fused < atlases ? " kept (-sel)" : "") << " plus 1 (" << fused + 1 << ")";
  }
  else
  {
    problem << ModalityWeightsProblem(settings.modalityWeights, modalities);
  }
  return problem.str();
}

// The template bodies are in this file, so another dimension needs its own instantiation of both
// functions here.
template std::string
SettingsProblem<2>(const FusionSettings<2> &, size_t, size_t, size_t);
template std::string
SettingsProblem<3>(const FusionSettings<3> &, size_t, size_t, size_t);
template size_t
FusedAtlasCount<2>(const FusionSettings<2> &, size_t);
template size_t
FusedAtlasCount<3>(const FusionSettings<3> &, size_t);

} // namespace grenvo
