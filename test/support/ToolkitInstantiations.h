#ifndef ToolkitInstantiations_h
#define ToolkitInstantiations_h

// The toolkit classes that nearly every test uses on float images, compiled once in ToolkitInstantiations.cxx instead
// of in every test that reads, writes or iterates over an image (with their virtual members, which every test would
// otherwise compile again).

#include "itkImage.h"
#include "itkImageConstIterator.h"
#include "itkImageConstIteratorWithIndex.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkImageSource.h"
#include "itkImageToImageFilter.h"
#include "itkImportImageContainer.h"
#include "itkMatrix.h"
#include "itkSimpleDataObjectDecorator.h"

#include <string>

// Written as a macro so that the declarations here and the definitions in ToolkitInstantiations.cxx name the same
// classes.
#define GRENVO_TEST_TOOLKIT_CLASSES(KEYWORDS, D)                                                                       \
  KEYWORDS class itk::ImageRegion<D>;                                                                                  \
  KEYWORDS class itk::Matrix<double, D, D>;                                                                            \
  KEYWORDS class itk::ImageBase<D>;                                                                                    \
  KEYWORDS class itk::Image<float, D>;                                                                                 \
  KEYWORDS class itk::ImageSource<itk::Image<float, D>>;                                                               \
  KEYWORDS class itk::ImageToImageFilter<itk::Image<float, D>, itk::Image<float, D>>;                                  \
  KEYWORDS class itk::ImageFileReader<itk::Image<float, D>>;                                                           \
  KEYWORDS class itk::ImageFileWriter<itk::Image<float, D>>;                                                           \
  KEYWORDS class itk::ImageConstIterator<itk::Image<float, D>>;                                                        \
  KEYWORDS class itk::ImageConstIteratorWithIndex<itk::Image<float, D>>

#define GRENVO_TEST_TOOLKIT_SHARED_CLASSES(KEYWORDS)                                                                   \
  KEYWORDS class itk::ImportImageContainer<itk::SizeValueType, float>;                                                 \
  KEYWORDS class itk::SimpleDataObjectDecorator<std::string>

GRENVO_TEST_TOOLKIT_CLASSES(extern template, 2);
GRENVO_TEST_TOOLKIT_CLASSES(extern template, 3);
GRENVO_TEST_TOOLKIT_SHARED_CLASSES(extern template);

#endif
