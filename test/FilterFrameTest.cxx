/*
 * Checks how the filter behaves around a run without ever fusing anything: its defaults, setters,
 * debug messages, input slots and requested regions. The setter tests watch the modification time,
 * which decides whether a pipeline runs again. The debug tests swap the toolkit's global output
 * window for one that records text, and a fixture puts the old state back afterwards. Input and
 * region tests use small images told apart by pointer, and call the region step directly instead
 * of updating a pipeline.
 */
#include "ManifoldlearningLocalWeightImageFilter.h"
#include "SyntheticImages.h"

#include "itkImage.h"
#include "itkOutputWindow.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using ImageType = itk::Image<float, 2>;
using FilterType = itk::ManifoldlearningLocalWeightImageFilter<ImageType, ImageType>;

// Pixel values vary with the index so that no two images look alike.
template <unsigned int D>
typename itk::Image<float, D>::Pointer
MakeImage(const itk::Index<D> & start, const itk::Size<D> & size, float seed = 1.0f)
{
  // In the order of the buffer: seed, seed + 0.5, seed + 1, ...
  float value = seed;
  // The lambda ignores the index and counts in the captured variable, so the values depend on the
  // order of the calls. A 2 by 2 image with seed 1 holds 1, 1.5, 2 and 2.5.
  return grenvo_test::MakeImage<D>(itk::ImageRegion<D>(start, size),
                                   [&value](const itk::Index<D> &)
                                   {
                                     const float voxel = value;
                                     value += 0.5f;
                                     return voxel;
                                   });
}

ImageType::Pointer
MakeImage(float seed = 1.0f)
{
  // The 30 pixels run from the seed to the seed plus 14.5, so images with different seeds differ
  // at every index.
  return MakeImage<2>({ { 0, 0 } }, { { 6, 5 } }, seed);
}

std::vector<const ImageType *>
IndexedInputs(const FilterType * filter)
{
  std::vector<const ImageType *> inputs;
  // Empty slots stay in the list as null, which lets a test see gaps as well as order. The
  // pointers own nothing and are compared by identity, not by pixel content.
  for (unsigned int i = 0; i < filter->GetNumberOfIndexedInputs(); ++i)
  {
    inputs.push_back(filter->GetInput(i));
  }
  return inputs;
}

template <unsigned int D>
void
ExpectDefaults()
{
  using Image = itk::Image<float, D>;
  using Filter = itk::ManifoldlearningLocalWeightImageFilter<Image, Image>;
  const typename Filter::Pointer filter = Filter::New();
  // New hands over sole ownership: a count above 1 would mean that an extra reference keeps the
  // filter alive after its last smart pointer is gone.
  EXPECT_EQ(filter->GetReferenceCount(), 1);
  EXPECT_EQ(filter->GetK(), 7);
  EXPECT_EQ(filter->Getdims(), 2);
  EXPECT_FALSE(filter->GetRetainPosteriorMaps());
  EXPECT_TRUE(filter->GetPosteriorMaps().empty());
  EXPECT_STREQ(filter->GetNameOfClass(), "ManifoldlearningLocalWeightImageFilter");
  EXPECT_EQ(filter->GetInput(0), nullptr);

  // CreateAnother returns the base type, so the cast proves that the object is a filter with the
  // same template arguments. The smart pointer has to stay in scope, because the raw pointer taken
  // from it owns nothing.
  const itk::LightObject::Pointer another = filter->CreateAnother();
  const auto *                    copy = dynamic_cast<const Filter *>(another.GetPointer());
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, filter.GetPointer());
}

// Collects everything the toolkit sends to its output window.
class CapturingOutputWindow : public itk::OutputWindow
{
public:
  ITK_DISALLOW_COPY_AND_MOVE(CapturingOutputWindow);

  using Self = CapturingOutputWindow;
  using Superclass = itk::OutputWindow;
  using Pointer = itk::SmartPointer<Self>;

  // The macro relies on the Self and Pointer aliases above. With the constructor protected, New is
  // the way to create a window.
  itkNewMacro(Self);
  itkTypeMacro(CapturingOutputWindow, OutputWindow);

  // Overriding this keeps messages off the console. The base class also sends its error, warning
  // and generic texts through this method, so they all end up in the same string.
  void
  DisplayText(const char * text) override
  {
    m_Text += text;
  }

  // The base class would pass debug text on to DisplayText. Keeping it apart lets a test demand
  // debug output and, at the same time, no other message. Both strings only grow, so a test that
  // wants one message must cut off what was there before.
  void
  DisplayDebugText(const char * text) override
  {
    m_DebugText += text;
  }

  const std::string &
  Text() const
  {
    return m_Text;
  }

  const std::string &
  DebugText() const
  {
    return m_DebugText;
  }

protected:
  CapturingOutputWindow() = default;
  ~CapturingOutputWindow() override = default;

private:
  std::string m_Text;
  std::string m_DebugText;
};

// Installs a capturing output window and restores the toolkit's globals.
class FilterDebugOutput : public ::testing::Test
{
protected:
  void
  SetUp() override
  {
    // The window and the warning flag are global to the process, so both are saved before anything
    // is replaced. The smart pointer keeps the old window alive while another one is installed.
    m_PreviousWindow = itk::OutputWindow::GetInstance();
    m_PreviousWarningDisplay = itk::Object::GetGlobalWarningDisplay();
    m_Window = CapturingOutputWindow::New();
    itk::OutputWindow::SetInstance(m_Window);
  }

  // GoogleTest calls this even when the test body stopped at a fatal failure, so later tests do
  // not inherit the recording window or a changed flag.
  void
  TearDown() override
  {
    itk::OutputWindow::SetInstance(m_PreviousWindow);
    itk::Object::SetGlobalWarningDisplay(m_PreviousWarningDisplay);
  }

  CapturingOutputWindow::Pointer m_Window;

private:
  itk::OutputWindow::Pointer m_PreviousWindow;
  bool                       m_PreviousWarningDisplay = true;
};

struct DebugCase
{
  // The name only labels failures. The setter is stored as a function so that members with
  // different argument types fit into one table.
  const char *                      name;
  std::function<void(FilterType &)> set;
  const char *                      text; // what follows "): " on the second line
};

const std::vector<DebugCase> &
DebugCases()
{
  // The table is built on the first call and shared by the tests. Its K, dims and map settings
  // differ from the defaults 7, 2 and false. The bool appears as 1 because a stream prints it as a
  // number unless told otherwise.
  static const std::vector<DebugCase> cases = {
    { "SearchRadius",
      [](FilterType & f) {
        f.SetSearchRadius({ { 3, 4 } });
      },
      "setting SearchRadius to [3, 4]" },
    { "PatchRadius",
      [](FilterType & f) {
        f.SetPatchRadius({ { 1, 2 } });
      },
      "setting PatchRadius to [1, 2]" },
    { "K", [](FilterType & f) { f.SetK(5); }, "setting K to 5" },
    { "dims", [](FilterType & f) { f.Setdims(3); }, "setting dims to 3" },
    { "RetainPosteriorMaps",
      [](FilterType & f) { f.SetRetainPosteriorMaps(true); },
      "setting RetainPosteriorMaps to 1" },
  };
  return cases;
}

// The toolkit's debug message: "Debug: In <header>, line <n>\n<class> (<address>): <text>\n\n".
void
ExpectDebugMessage(const std::string & message, const FilterType * filter, const std::string & text)
{
  // The message is split at its first line break, because the first line holds a header path and
  // line number that vary, while the rest can be compared exactly.
  const size_t lineEnd = message.find('\n');
  ASSERT_NE(lineEnd, std::string::npos) << message;
  const std::string firstLine = message.substr(0, lineEnd);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(firstLine.rfind("Debug: In ", 0), 0u) << firstLine;
  EXPECT_NE(firstLine.find("ManifoldlearningLocalWeightImageFilter.h, line "), std::string::npos) << firstLine;
  // The number is whatever follows the last space. Only its digits are checked, so moving code
  // within the header does not break the test.
  const std::string lineNumber = firstLine.substr(firstLine.rfind(' ') + 1);
  EXPECT_FALSE(lineNumber.empty());
  for (const char c : lineNumber)
  {
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << firstLine;
  }

  std::ostringstream expected;
  expected << "ManifoldlearningLocalWeightImageFilter (" << filter << "): " << text << "\n\n";
  // Everything after the first line has to match, including the address of this filter and the
  // closing blank line. A second message behind the first would therefore fail too.
  EXPECT_EQ(message.substr(lineEnd + 1), expected.str());
}

TEST(FilterFrame, DefaultsOfANewFilter)
{
  ExpectDefaults<2>();
  ExpectDefaults<3>();
}

TEST(FilterFrame, SetterAdvancesModificationTimeOnlyOnChange)
{
  struct SetterCase
  {
    const char *                      name;
    std::function<void(FilterType &)> setFirst;
    std::function<void(FilterType &)> setSecond;
    std::function<bool(FilterType &)> holdsSecond;
  };
  using Size = FilterType::SizeType;
  // Each alternative differs from the first size on a single axis, so a setter that compared only
  // one axis would miss one of the changes.
  const Size                    first{ { 3, 4 } };
  const Size                    otherAxis0{ { 5, 4 } };
  const Size                    otherAxis1{ { 3, 5 } };
  // The size lambdas hold references to the three sizes above, so the table must not outlive this
  // test body.
  const std::vector<SetterCase> cases = {
    { "SearchRadius, axis 0 differs",
      [&](FilterType & f) { f.SetSearchRadius(first); },
      [&](FilterType & f) { f.SetSearchRadius(otherAxis0); },
      [&](FilterType & f) { return f.GetSearchRadius() == otherAxis0; } },
    { "SearchRadius, axis 1 differs",
      [&](FilterType & f) { f.SetSearchRadius(first); },
      [&](FilterType & f) { f.SetSearchRadius(otherAxis1); },
      [&](FilterType & f) { return f.GetSearchRadius() == otherAxis1; } },
    { "PatchRadius, axis 0 differs",
      [&](FilterType & f) { f.SetPatchRadius(first); },
      [&](FilterType & f) { f.SetPatchRadius(otherAxis0); },
      [&](FilterType & f) { return f.GetPatchRadius() == otherAxis0; } },
    { "PatchRadius, axis 1 differs",
      [&](FilterType & f) { f.SetPatchRadius(first); },
      [&](FilterType & f) { f.SetPatchRadius(otherAxis1); },
      [&](FilterType & f) { return f.GetPatchRadius() == otherAxis1; } },
    { "K",
      [](FilterType & f) { f.SetK(7); },
      [](FilterType & f) { f.SetK(5); },
      [](FilterType & f) { return f.GetK() == 5; } },
    { "dims",
      [](FilterType & f) { f.Setdims(2); },
      [](FilterType & f) { f.Setdims(3); },
      [](FilterType & f) { return f.Getdims() == 3; } },
    { "RetainPosteriorMaps",
      [](FilterType & f) { f.SetRetainPosteriorMaps(false); },
      [](FilterType & f) { f.SetRetainPosteriorMaps(true); },
      [](FilterType & f) { return f.GetRetainPosteriorMaps(); } },
  };

  for (const SetterCase & c : cases)
  {
    SCOPED_TRACE(c.name);
    const FilterType::Pointer filter = FilterType::New();
    c.setFirst(*filter);
    // The time is read after the first call, since that call may or may not change anything: K is
    // set to its default 7 here, while the radii get new values.
    const itk::ModifiedTimeType settled = filter->GetMTime();
    c.setFirst(*filter);
    EXPECT_EQ(filter->GetMTime(), settled) << "same value";

    c.setSecond(*filter);
    const itk::ModifiedTimeType changed = filter->GetMTime();
    // The toolkit draws modification times from one growing counter, so a real change gives a
    // larger value, not merely a different one.
    EXPECT_GT(changed, settled) << "new value";
    EXPECT_TRUE(c.holdsSecond(*filter));

    c.setSecond(*filter);
    EXPECT_EQ(filter->GetMTime(), changed) << "same value again";
  }
}

TEST(FilterFrame, SettingTheDefaultKeepsANewFilterUnmodified)
{
  const FilterType::Pointer   filter = FilterType::New();
  const itk::ModifiedTimeType fresh = filter->GetMTime();
  // These are the values ExpectDefaults checks for. Setting them on a new filter must count as no
  // change, even though no setter has been called before.
  filter->SetK(7);
  filter->Setdims(2);
  filter->SetRetainPosteriorMaps(false);
  EXPECT_EQ(filter->GetMTime(), fresh);
}

TEST_F(FilterDebugOutput, SettersWriteNothingWithDebugOff)
{
  // Global display is switched on so that the filter's own debug flag, which is off, is the only
  // thing left to hold the messages back.
  itk::Object::SetGlobalWarningDisplay(true);
  const FilterType::Pointer filter = FilterType::New();
  for (const DebugCase & c : DebugCases())
  {
    c.set(*filter);
  }
  EXPECT_EQ(m_Window->DebugText(), "");
  EXPECT_EQ(m_Window->Text(), "");
}

TEST_F(FilterDebugOutput, SettersWriteNothingWithGlobalWarningDisplayOff)
{
  itk::Object::SetGlobalWarningDisplay(false);
  const FilterType::Pointer filter = FilterType::New();
  // This is the reverse case: the filter asks for debug output, but the global switch is off and
  // must win.
  filter->DebugOn();
  for (const DebugCase & c : DebugCases())
  {
    c.set(*filter);
  }
  EXPECT_EQ(m_Window->DebugText(), "");
  EXPECT_EQ(m_Window->Text(), "");
}

TEST_F(FilterDebugOutput, SettersWriteOneDebugLineWithDebugOn)
{
  itk::Object::SetGlobalWarningDisplay(true);
  for (const DebugCase & c : DebugCases())
  {
    SCOPED_TRACE(c.name);
    const FilterType::Pointer filter = FilterType::New();
    filter->DebugOn();
    // The window keeps the text of earlier cases, so its length before the setter marks where the
    // new message starts. Comparing only the remainder shows that each setter writes exactly one
    // message.
    const std::string before = m_Window->DebugText();
    c.set(*filter);
    ExpectDebugMessage(m_Window->DebugText().substr(before.size()), filter, c.text);
  }
  EXPECT_EQ(m_Window->Text(), "");
}

TEST_F(FilterDebugOutput, UnchangedValueStillWritesTheDebugLine)
{
  itk::Object::SetGlobalWarningDisplay(true);
  const FilterType::Pointer filter = FilterType::New();
  filter->DebugOn();
  // 7 is already the value of K, so the modification time stays put while the message is still
  // written. A debug line is thus no sign that anything changed.
  filter->SetK(7);
  ExpectDebugMessage(m_Window->DebugText(), filter, "setting K to 7");
}

TEST(FilterInputs, TargetAloneIsTheOnlyInput)
{
  const ImageType::Pointer  target = MakeImage();
  const FilterType::Pointer filter = FilterType::New();
  filter->SetTargetImage(target);
  const std::vector<const ImageType *> expected = { target.GetPointer() };
  EXPECT_EQ(IndexedInputs(filter), expected);
}

TEST(FilterInputs, TargetThenAtlasesThenLabelImages)
{
  const ImageType::Pointer target = MakeImage(1.0f);
  const ImageType::Pointer a1 = MakeImage(2.0f);
  const ImageType::Pointer l1 = MakeImage(3.0f);
  const ImageType::Pointer a2 = MakeImage(4.0f);
  const ImageType::Pointer l2 = MakeImage(5.0f);

  const FilterType::Pointer filter = FilterType::New();
  filter->SetTargetImage(target);
  filter->AddAtlas(a1, l1);
  const std::vector<const ImageType *> onePair = { target, a1, l1 };
  EXPECT_EQ(IndexedInputs(filter), onePair);

  // The second atlas takes slot 2, which pushes the first label image from slot 2 to slot 3. With
  // n atlases the target is in slot 0, the atlases in 1 to n and the labels in n + 1 to 2n, so a
  // label image's slot is not fixed until the last atlas is added.
  filter->AddAtlas(a2, l2);
  const std::vector<const ImageType *> twoPairs = { target, a1, a2, l1, l2 };
  EXPECT_EQ(IndexedInputs(filter), twoPairs);
}

TEST(FilterInputs, AtlasesBeforeTargetLeaveInputZeroEmpty)
{
  const ImageType::Pointer target = MakeImage(1.0f);
  const ImageType::Pointer a1 = MakeImage(2.0f);
  const ImageType::Pointer l1 = MakeImage(3.0f);
  const ImageType::Pointer a2 = MakeImage(4.0f);
  const ImageType::Pointer l2 = MakeImage(5.0f);

  const FilterType::Pointer filter = FilterType::New();
  filter->AddAtlas(a1, l1);
  filter->AddAtlas(a2, l2);
  // Slot 0 stays reserved for the target, so adding atlases first leaves a null there instead of
  // moving them down. Setting the target later fills the gap and shifts nothing.
  const std::vector<const ImageType *> withoutTarget = { nullptr, a1, a2, l1, l2 };
  EXPECT_EQ(IndexedInputs(filter), withoutTarget);

  filter->SetTargetImage(target);
  const std::vector<const ImageType *> withTarget = { target, a1, a2, l1, l2 };
  EXPECT_EQ(IndexedInputs(filter), withTarget);
}

TEST(FilterRequestedRegion, EachInputIsAskedForTheGrownRegionCroppedToItself)
{
  // Output region (10,10)+(20,20) grown by search (3,3) and patch (2,2) is
  // (5,5)+(30,30).
  const ImageType::Pointer target = MakeImage<2>({ { 0, 0 } }, { { 64, 64 } }, 1.0f);
  const ImageType::Pointer atlas = MakeImage<2>({ { 0, 0 } }, { { 32, 32 } }, 2.0f);
  const ImageType::Pointer outside = MakeImage<2>({ { 100, 100 } }, { { 10, 10 } }, 3.0f);

  const FilterType::Pointer filter = FilterType::New();
  filter->SetTargetImage(target);
  // The image without overlap takes the label slot, which shows that label images go through the
  // same growing and cropping as the others.
  filter->AddAtlas(atlas, outside);
  filter->SetSearchRadius({ { 3, 3 } });
  filter->SetPatchRadius({ { 2, 2 } });
  filter->GetOutput()->SetRequestedRegion(ImageType::RegionType({ { 10, 10 } }, { { 20, 20 } }));
  filter->GenerateInputRequestedRegion();

  const ImageType::RegionType grown({ { 5, 5 } }, { { 30, 30 } });
  EXPECT_EQ(target->GetRequestedRegion(), grown);
  // The grown region covers 5 to 34, but this image ends at 31, which leaves 27 pixels on each
  // axis.
  EXPECT_EQ(atlas->GetRequestedRegion(), ImageType::RegionType({ { 5, 5 } }, { { 27, 27 } }));
  EXPECT_EQ(outside->GetRequestedRegion(), grown) << "no overlap keeps the grown region";
}

TEST(FilterRequestedRegion, GrowsEachAxisByItsOwnRadii)
{
  struct RegionCase
  {
    const char *          name;
    ImageType::RegionType output;
    ImageType::SizeType   search;
    ImageType::SizeType   patch;
    ImageType::RegionType largest;
    ImageType::RegionType expected;
  };
  // In the first case axis 0 grows by 3 + 2 and axis 1 by 1 + 0, so (10, 10)+(20, 20) becomes (5,
  // 9)+(30, 22). In the second, axis 0 would cover -3 to 26 and is cut to 0 to 26, 27 pixels. In
  // the third, axis 1 would cover 6 to 23 and is cut to the image's rows 8 to 19, 12 pixels.
  const std::vector<RegionCase> cases = {
    { "inside, unequal radii",
      { { { 10, 10 } }, { { 20, 20 } } },
      { { 3, 1 } },
      { { 2, 0 } },
      { { { 0, 0 } }, { { 64, 64 } } },
      { { { 5, 9 } }, { { 30, 22 } } } },
    { "cropped at the low edge of axis 0",
      { { { 2, 10 } }, { { 20, 20 } } },
      { { 3, 3 } },
      { { 2, 2 } },
      { { { 0, 0 } }, { { 64, 64 } } },
      { { { 0, 5 } }, { { 27, 30 } } } },
    { "cropped at both edges of axis 1",
      { { { 20, 12 } }, { { 4, 6 } } },
      { { 1, 4 } },
      { { 1, 2 } },
      { { { 0, 8 } }, { { 64, 12 } } },
      { { { 18, 8 } }, { { 8, 12 } } } },
  };

  for (const RegionCase & c : cases)
  {
    SCOPED_TRACE(c.name);
    // All three images share one extent, so a single expected region applies to each. The start
    // index is passed along because the last case begins at row 8, not 0.
    const ImageType::Pointer target = MakeImage<2>(c.largest.GetIndex(), c.largest.GetSize());
    const ImageType::Pointer atlas = MakeImage<2>(c.largest.GetIndex(), c.largest.GetSize(), 7.0f);
    const ImageType::Pointer labels = MakeImage<2>(c.largest.GetIndex(), c.largest.GetSize(), 9.0f);

    const FilterType::Pointer filter = FilterType::New();
    filter->SetTargetImage(target);
    filter->AddAtlas(atlas, labels);
    filter->SetSearchRadius(c.search);
    filter->SetPatchRadius(c.patch);
    filter->GetOutput()->SetRequestedRegion(c.output);
    filter->GenerateInputRequestedRegion();

    EXPECT_EQ(target->GetRequestedRegion(), c.expected);
    EXPECT_EQ(atlas->GetRequestedRegion(), c.expected);
    EXPECT_EQ(labels->GetRequestedRegion(), c.expected);
  }
}

TEST(FilterPosteriorMaps, EmptyBeforeAnyRun)
{
  const FilterType::Pointer filter = FilterType::New();
  filter->SetTargetImage(MakeImage());
  filter->AddAtlas(MakeImage(2.0f), MakeImage(3.0f));
  // Asking for maps creates none by itself; before a run the accessor returns an empty collection
  // instead of failing.
  filter->SetRetainPosteriorMaps(true);
  EXPECT_TRUE(filter->GetPosteriorMaps().empty());
}

} // namespace
