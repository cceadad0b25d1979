// Writes one small image in every format that grenvo reads into the folder given as the only argument, named
// sample.<suffix> (and the data files of the two-file formats beside them): the undamaged files that
// test/mutate-images damages. The images are 2-D, 12 x 10 voxels, values 0 to 3, so that each can be a target, an
// atlas or a label image of a run.

#include "ImageFormats.h"

#include "itkImage.h"
#include "itkImageFileWriter.h"
#include "itkImageRegionIteratorWithIndex.h"

#include <exception>
#include <iostream>
#include <string>

namespace
{

template <typename TPixel>
typename itk::Image<TPixel, 2>::Pointer
SampleImage()
{
  using ImageType = itk::Image<TPixel, 2>;
  typename ImageType::Pointer    image = ImageType::New();
  typename ImageType::RegionType region;
  region.SetSize(0, 12);
  region.SetSize(1, 10);
  image->SetRegions(region);
  image->Allocate();
  typename ImageType::SpacingType spacing;
  spacing[0] = 0.5;
  spacing[1] = 1.25;
  image->SetSpacing(spacing);
  for (itk::ImageRegionIteratorWithIndex<ImageType> it(image, region); !it.IsAtEnd(); ++it)
  {
    it.Set(static_cast<TPixel>((it.GetIndex()[0] / 3 + it.GetIndex()[1] / 5) % 4));
  }
  return image;
}

template <typename TPixel>
void
Write(const std::string & folder, const std::string & name)
{
  using WriterType = itk::ImageFileWriter<itk::Image<TPixel, 2>>;
  typename WriterType::Pointer writer = WriterType::New();
  writer->SetInput(SampleImage<TPixel>());
  writer->SetFileName(folder + "/" + name);
  writer->Update();
}

} // namespace

int
main(int argc, char * argv[])
{
  if (argc != 2)
  {
    std::cerr << "usage: grenvo_sample_images folder" << std::endl;
    return 2;
  }
  grenvo::RegisterImageFormats();
  const std::string folder = argv[1];
  try
  {
    for (const char * name : { "sample.nii",
                               "sample.nii.gz",
                               "sample.hdr",
                               "sample.nrrd",
                               "sample-nrrd.nhdr",
                               "sample.mha",
                               "sample-meta.mhd",
                               "sample.vtk",
                               "sample.gipl",
                               "sample.mrc",
                               "sample.h5",
                               "sample.spr",
                               "sample.tif" })
    {
      Write<float>(folder, name);
    }
    for (const char * name : { "sample.png", "sample.bmp", "sample.jpg", "sample.pic", "sample.lsm" })
    {
      Write<unsigned char>(folder, name);
    }
    Write<short>(folder, "sample.dcm");
  }
  catch (const std::exception & e)
  {
    std::cerr << "grenvo_sample_images: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
