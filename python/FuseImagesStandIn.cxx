// STAND-IN, to be removed when the driver library defines the in-memory fusion: every call fails, so that the
// module builds and its tests of everything around the fusion run.

#include "FuseImages.h"

namespace grenvo
{

template <unsigned int D>
FusionResult<D>
FuseImages(const LFParam<D> &, const FusionInputs<D> &, bool, const std::atomic<bool> *)
{
  throw RunError(RunError::Kind::Data, "the in-memory fusion is not implemented yet");
}

template <unsigned int D>
std::string
ParameterProblem(const LFParam<D> &)
{
  return {};
}

template FusionResult<2>
FuseImages<2>(const LFParam<2> &, const FusionInputs<2> &, bool, const std::atomic<bool> *);
template FusionResult<3>
FuseImages<3>(const LFParam<3> &, const FusionInputs<3> &, bool, const std::atomic<bool> *);
template std::string
ParameterProblem<2>(const LFParam<2> &);
template std::string
ParameterProblem<3>(const LFParam<3> &);

} // namespace grenvo
