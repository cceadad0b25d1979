// Images freed side by side: only what nothing else holds goes, and an image that is still held keeps its values.

#include "FreedImages.h"

#include "SyntheticImages.h"

#include "itkCommand.h"
#include "itkImage.h"
#include "itkImageRegionConstIteratorWithIndex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace
{

using FloatImage = itk::Image<float, 3>;
using CodeImage = itk::Image<uint8_t, 2>;

// Large enough that its pages are given back: 1.3 MB of floats.
FloatImage::Pointer
LargeImage(float offset)
{
  return grenvo_test::MakeImageOf<FloatImage>(itk::ImageRegion<3>(itk::Size<3>{ { 70, 70, 70 } }),
                                              [offset](const itk::Index<3> & i)
                                              { return offset + i[0] + 0.5 * i[1] - 2.0 * i[2]; });
}

// A flag that turns true when `image` is deleted.
std::shared_ptr<bool>
WatchDeletion(FloatImage * image)
{
  auto deleted = std::make_shared<bool>(false);
  image->AddObserver(itk::DeleteEvent(), [deleted](const itk::EventObject &) { *deleted = true; });
  return deleted;
}

} // namespace

// Of six images, three are still held when they are freed (one by another reference, one through a second image
// that shares its buffer, one of codes): those keep every value; the others go, on one thread and on several.
TEST(FreedImages, OnlyWhatNothingElseHoldsGoesAndWhatIsHeldKeepsItsValues)
{
  for (const unsigned int threads : { 1u, 4u })
  {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const FloatImage::Pointer held = LargeImage(1.0f);
    const FloatImage::Pointer shared = LargeImage(2.0f);
    const FloatImage::Pointer sharing = FloatImage::New();
    sharing->CopyInformation(shared);
    sharing->SetRegions(shared->GetBufferedRegion());
    sharing->SetPixelContainer(shared->GetPixelContainer());
    const CodeImage::Pointer codes = grenvo_test::MakeImageOf<CodeImage>(
      itk::ImageRegion<2>(itk::Size<2>{ { 1200, 1000 } }), [](const itk::Index<2> & i) { return (i[0] + i[1]) % 7; });
    const std::vector<float> heldValues = grenvo_test::Voxels(held);
    const std::vector<float> sharedValues = grenvo_test::Voxels(shared);

    FloatImage::Pointer                   gone = LargeImage(3.0f);
    const std::shared_ptr<bool>           deleted = WatchDeletion(gone);
    std::vector<itk::DataObject::Pointer> images = {
      held.GetPointer(), sharing.GetPointer(),          codes.GetPointer(),
      gone.GetPointer(), LargeImage(4.0f).GetPointer(), nullptr
    };
    gone = nullptr;
    grenvo::FreeImagesSideBySide(std::move(images), threads);

    EXPECT_TRUE(*deleted);
    EXPECT_EQ(grenvo_test::Voxels(held), heldValues);
    EXPECT_EQ(grenvo_test::Voxels(shared), sharedValues);
    bool codesKept = true;
    for (itk::ImageRegionConstIteratorWithIndex<CodeImage> it(codes, codes->GetBufferedRegion()); !it.IsAtEnd(); ++it)
    {
      codesKept = codesKept && it.Get() == (it.GetIndex()[0] + it.GetIndex()[1]) % 7;
    }
    EXPECT_TRUE(codesKept);
  }
}

// Images freed beside the caller go when it joins, or when it goes.
TEST(FreedImages, FreedBesideHasFreedEverythingOnceJoined)
{
  for (const bool join : { true, false })
  {
    FloatImage::Pointer         image = LargeImage(5.0f);
    const std::shared_ptr<bool> deleted = WatchDeletion(image);
    {
      grenvo::FreedBeside freed({ image.GetPointer() }, 2);
      image = nullptr;
      if (join)
      {
        freed.Join();
        EXPECT_TRUE(*deleted);
      }
    }
    EXPECT_TRUE(*deleted);
  }
}
