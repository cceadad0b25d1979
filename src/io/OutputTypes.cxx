/*
 * Decides which pixel type the fused labels are stored as and writes them in it. One constant
 * table describes the types; the lookup, the range check and the choice all work from it and hand
 * out pointers into it. The choice combines two tests: whether the type holds each label exactly,
 * and whether a trial write to the target name succeeds. A runtime component value becomes a
 * compile-time pixel type in a single switch, which both the trial write and the real write go
 * through.
 */
#include "OutputTypes.h"

#include "OutputFiles.h"
#include "TypedWrites.h"

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <sstream>

namespace grenvo
{
namespace
{

template <typename T>
LabelPixelType
TypeOf(const char * name)
{
  // Floating types get infinite bounds, but FindLabelNotHeld reads the bounds of integer types
  // only.
  const bool integer = std::numeric_limits<T>::is_integer;
  return { name,
           itk::ImageIOBase::MapPixelType<T>::CType,
           integer,
           integer ? static_cast<double>(std::numeric_limits<T>::lowest()) : -HUGE_VAL,
           integer ? static_cast<double>(std::numeric_limits<T>::max()) : HUGE_VAL };
}

// Calls `use` with a value of the pixel type of `component`.
template <typename TUse>
std::string
WithPixelType(itk::IOComponentEnum component, TUse use)
{
  switch (component)
  {
    case itk::IOComponentEnum::UCHAR:
      return use(uint8_t{});
    case itk::IOComponentEnum::CHAR:
      return use(int8_t{});
    case itk::IOComponentEnum::USHORT:
      return use(uint16_t{});
    case itk::IOComponentEnum::SHORT:
      return use(int16_t{});
    case itk::IOComponentEnum::UINT:
      return use(uint32_t{});
    case itk::IOComponentEnum::INT:
      return use(int32_t{});
    case itk::IOComponentEnum::DOUBLE:
      return use(double{});
    // FLOAT lands here, and so does any component without a case: a type added to the table but
    // not to this switch would be written as float.
    default:
      return use(float{});
  }
}

} // namespace

const std::vector<LabelPixelType> &
LabelPixelTypes()
{
  // Order matters, since ChooseLabelPixelType takes the first integer type that passes. The vector
  // is built once and never changed, so pointers to its elements stay valid until the program
  // exits.
  static const std::vector<LabelPixelType> types = {
    TypeOf<uint8_t>("uchar"), TypeOf<int8_t>("char"), TypeOf<uint16_t>("ushort"), TypeOf<int16_t>("short"),
    TypeOf<uint32_t>("uint"), TypeOf<int32_t>("int"), TypeOf<float>("float"),     TypeOf<double>("double"),
  };
  return types;
}

const LabelPixelType *
FindLabelPixelType(const std::string & name)
{
  for (const LabelPixelType & type : LabelPixelTypes())
  {
    if (name == type.name)
    {
      return &type;
    }
  }
  return nullptr;
}

bool
FindLabelNotHeld(const std::vector<float> & labels, const LabelPixelType & type, float & value)
{
  for (const float label : labels)
  {
    // Compared as double because float cannot hold the 32-bit limits: 2147483647 would round to
    // 2147483648, and that label would pass as an int.
    const double exact = label;
    // For uchar, 256 fails the upper bound and 2.5 fails the truncation test. The negated form
    // also rejects NaN, for which each comparison is false.
    if (type.integer && !(exact >= type.lowest && exact <= type.highest && std::trunc(exact) == exact))
    {
      value = label;
      return true;
    }
  }
  return false;
}

std::string
WriteProblem(const std::string &        filename,
             unsigned int               dimension,
             itk::IOComponentEnum       component,
             const std::vector<float> & values)
{
  return WithPixelType(component,
                       [&](auto pixel)
                       {
                         using PixelType = decltype(pixel);
                         // Any dimension other than 2 is tried as 3-D.
                         return dimension == 2 ? detail::TrialWrite<PixelType, 2>(filename, values)
                                               : detail::TrialWrite<PixelType, 3>(filename, values);
                       });
}

const LabelPixelType *
ChooseLabelPixelType(const std::string &        filename,
                     unsigned int               dimension,
                     const std::string &        requested,
                     const std::vector<float> & labels,
                     std::string &              problem)
{
  std::ostringstream why;
  // A requested type is never swapped for another: it passes both tests or the result is null.
  if (!requested.empty())
  {
    const LabelPixelType * type = FindLabelPixelType(requested);
    float                  value = 0.0f;
    if (type != nullptr && FindLabelNotHeld(labels, *type, value))
    {
      why << "Label value " << value << " does not fit the label type " << requested << " (-type)";
    }
    else if (type != nullptr)
    {
      const std::string failure = WriteProblem(filename, dimension, type->component, labels);
      if (failure.empty())
      {
        return type;
      }
      why << "Cannot write image '" << filename << "' with " << requested << " labels (-type): " << failure;
    }
    problem = why.str();
    return nullptr;
  }
  // Float needs no range check, as the labels are floats already.
  const LabelPixelType & asFloat = *FindLabelPixelType("float");
  const std::string      floatFailure = WriteProblem(filename, dimension, asFloat.component, labels);
  if (floatFailure.empty())
  {
    return &asFloat;
  }
  // Such a failure ends the search before any integer type is tried.
  if (IsStorageProblem(floatFailure))
  {
    problem = "Cannot write image '" + filename + "': " + floatFailure;
    return nullptr;
  }
  for (const LabelPixelType & type : LabelPixelTypes())
  {
    float value = 0.0f;
    // The label test runs first, so that only fitting types cost a trial write. Labels -1 and 200
    // rule out uchar, char and ushort, leaving short as the first candidate.
    if (type.integer && !FindLabelNotHeld(labels, type, value) &&
        WriteProblem(filename, dimension, type.component, labels).empty())
    {
      return &type;
    }
  }
  why << "Cannot write image '" << filename << "': its format holds no pixel type that holds every label exactly ("
      << floatFailure << ")";
  problem = why.str();
  return nullptr;
}

template <unsigned int D>
std::string
WriteLabelsIntoScratch(const itk::Image<float, D> * labels,
                       itk::IOComponentEnum         component,
                       const ScratchWrite &         write,
                       itk::ImageIOBase *           io,
                       std::mutex *                 probeLock)
{
  // The labels already have this pixel type, so they are written without conversion.
  if (component == itk::IOComponentEnum::FLOAT)
  {
    return WriteIntoScratch(labels, write, io, probeLock);
  }
  return WithPixelType(component,
                       [&](auto pixel)
                       { return detail::WriteAsPixelsIntoScratch<decltype(pixel), D>(labels, write, io, probeLock); });
}

// The template's body is visible in this source file only, so each dimension that callers use must
// be instantiated here.
template std::string
WriteLabelsIntoScratch<2>(const itk::Image<float, 2> *,
                          itk::IOComponentEnum,
                          const ScratchWrite &,
                          itk::ImageIOBase *,
                          std::mutex *);
template std::string
WriteLabelsIntoScratch<3>(const itk::Image<float, 3> *,
                          itk::IOComponentEnum,
                          const ScratchWrite &,
                          itk::ImageIOBase *,
                          std::mutex *);

} // namespace grenvo
