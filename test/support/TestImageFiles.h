#ifndef TestImageFiles_h
#define TestImageFiles_h

// Image files and plain files as a test writes its inputs and reads what a run wrote. The formats must be registered
// first (TestImageFormats.h), since the toolkit's automatic registration is off.

#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"

#include <filesystem>
#include <string>

namespace grenvo_test
{

// The image in `file`, no longer tied to its reader.
template <typename TImage>
typename TImage::Pointer
ReadImage(const std::filesystem::path & file)
{
  auto reader = itk::ImageFileReader<TImage>::New();
  reader->SetFileName(file.string());
  reader->Update();
  typename TImage::Pointer image = reader->GetOutput();
  image->DisconnectPipeline();
  return image;
}

// The float image of D dimensions in `file`.
template <unsigned int D>
typename itk::Image<float, D>::Pointer
ReadImage(const std::filesystem::path & file)
{
  return ReadImage<itk::Image<float, D>>(file);
}

template <typename TImage>
void
WriteImage(const TImage * image, const std::filesystem::path & file)
{
  auto writer = itk::ImageFileWriter<TImage>::New();
  writer->SetInput(image);
  writer->SetFileName(file.string());
  writer->Update();
}

template <unsigned int D>
void
WriteImage(const itk::Image<float, D> * image, const std::filesystem::path & file)
{
  WriteImage<itk::Image<float, D>>(image, file);
}

// The bytes of `file`; empty when it cannot be read.
std::string
ReadBytes(const std::filesystem::path & file);

// Replaces `file` with `bytes`; a file that cannot be written is a test failure.
void
WriteBytes(const std::filesystem::path & file, const std::string & bytes);

} // namespace grenvo_test

#endif
