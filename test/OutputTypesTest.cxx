/*
 * Checks how a pixel type is chosen for label images. Tables of labels first test which values
 * each named type holds exactly, and that the command line offers the same names in the same
 * order. The fixture then registers the image formats and asks for a type by file name, dimension,
 * requested type and labels. A refusal comes back as no type plus a one-line problem text. The
 * scratch folder must be empty afterwards, so that a trial write leaves no file.
 */
#include "CommandLine.h"
#include "ImageFormats.h"
#include "OutputTypes.h"
#include "ScratchDirectory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using grenvo_test::ScratchDirectory;

const grenvo::LabelPixelType &
Type(const char * name)
{
  const grenvo::LabelPixelType * type = grenvo::FindLabelPixelType(name);
  EXPECT_NE(type, nullptr) << name;
  return *type;
}

TEST(OutputTypes, EachTypeHoldsExactlyTheLabelsInItsRange)
{
  struct HeldCase
  {
    const char *       type;
    std::vector<float> labels;
    bool               held;
    // Compared only when a label is missed, so the rows with held set to true carry a 0 here that
    // means nothing.
    float              first; // the first label not held
  };
  // The rows sit on the edges of each range. As a float, 4294967040 is the largest value below 2
  // to the power 32, and 2147483648 is one past the largest int while its negative is the
  // smallest. Fractions such as 2.5 fail every whole-number type even inside its range.
  const std::vector<HeldCase> cases = {
    { "uchar", { 0, 1, 255 }, true, 0 },    { "uchar", { 0, 256 }, false, 256 },
    { "uchar", { -1, 3 }, false, -1 },      { "uchar", { 2, 2.5f }, false, 2.5f },
    { "char", { -128, 127 }, true, 0 },     { "char", { 128 }, false, 128 },
    { "ushort", { 65535 }, true, 0 },       { "short", { -32768, 32767, 32768 }, false, 32768 },
    { "uint", { 4294967040.0f }, true, 0 }, { "uint", { -0.5f }, false, -0.5f },
    { "int", { -2147483648.0f }, true, 0 }, { "int", { 2147483648.0f }, false, 2147483648.0f },
    { "float", { 0.1f, -1e30f }, true, 0 }, { "double", { 0.1f, 1e30f }, true, 0 },
  };
  for (const HeldCase & c : cases)
  {
    SCOPED_TRACE(c.type);
    float      value = 0;
    const bool missed = grenvo::FindLabelNotHeld(c.labels, Type(c.type), value);
    EXPECT_EQ(!missed, c.held);
    if (missed)
    {
      EXPECT_EQ(value, c.first);
    }
  }
  EXPECT_EQ(grenvo::FindLabelPixelType("long"), nullptr);
  // The sizes are asserted before the loop because it indexes both lists with one counter.
  ASSERT_EQ(grenvo::LabelPixelTypes().size(), 8u);
  // The command line offers exactly these names, in this order.
  ASSERT_EQ(LabelTypeNames().size(), grenvo::LabelPixelTypes().size());
  for (size_t n = 0; n < LabelTypeNames().size(); ++n)
  {
    EXPECT_EQ(LabelTypeNames()[n], grenvo::LabelPixelTypes()[n].name);
  }
  EXPECT_STREQ(grenvo::LabelPixelTypes().front().name, "uchar");
}

class ChooseType : public ::testing::Test
{
protected:
  void
  SetUp() override
  {
    // The choice depends on which formats are registered, so this must come before the first call
    // of Choose.
    grenvo::RegisterImageFormats();
  }

  std::string
  Choose(const std::string &        name,
         unsigned int               dimension,
         const std::string &        requested,
         const std::vector<float> & labels,
         std::string &              problem) const
  {
    const grenvo::LabelPixelType * type =
      grenvo::ChooseLabelPixelType((m_Scratch.Path() / name).string(), dimension, requested, labels, problem);
    // No type becomes an empty string, which lets the tables below mark a refusal with an empty
    // chosen name.
    return type != nullptr ? type->name : "";
  }

  ScratchDirectory m_Scratch;
};

TEST_F(ChooseType, ChoosesWhatTheFormatHoldsAndLeavesNothingBehind)
{
  struct ChoiceCase
  {
    const char *       name;
    unsigned int       dimension;
    const char *       requested;
    std::vector<float> labels;
    const char *       chosen; // empty: refused
  };
  // Without a request the labels decide: PNG takes 0, 1, 6 as uchar, moves to ushort once 300
  // appears, and has nothing for -1 or 1.5. A requested type is binding, so uchar with 256 is
  // refused in NIfTI although float would hold it.
  const std::vector<ChoiceCase> cases = {
    { "fused.nii.gz", 3, "", { 0, 1, 2.5f }, "float" },
    { "fused.nii.gz", 3, "short", { 0, -4, 300 }, "short" },
    { "fused.nrrd", 2, "uchar", { 0, 7 }, "uchar" },
    { "fused.png", 2, "", { 0, 1, 6 }, "uchar" },
    { "fused.png", 2, "", { 0, 1, 300 }, "ushort" },
    { "fused.png", 2, "", { 0, -1 }, "" },
    { "fused.png", 2, "", { 0, 1.5f }, "" },
    { "fused.png", 2, "int", { 0, 1 }, "" },
    { "fused.png", 3, "", { 0, 1 }, "" },
    { "fused.bmp", 2, "", { 0, 200 }, "uchar" },
    { "fused.nii", 2, "uchar", { 0, 256 }, "" },
  };
  for (const ChoiceCase & c : cases)
  {
    SCOPED_TRACE(std::string(c.name) + " " + c.requested);
    std::string problem;
    EXPECT_EQ(Choose(c.name, c.dimension, c.requested, c.labels, problem), c.chosen) << problem;
    // The problem text is empty exactly when a type was chosen, so callers can rely on either
    // sign.
    EXPECT_EQ(problem.empty(), *c.chosen != '\0') << problem;
    EXPECT_EQ(problem.find('\n'), std::string::npos) << problem;
  }
  // The streamed text is evaluated only if the check fails, so begin() is not dereferenced for an
  // empty folder.
  EXPECT_TRUE(m_Scratch.Entries().empty()) << "a trial write left " << *m_Scratch.Entries().begin();
}

TEST_F(ChooseType, RefusalsNameTheFileOrTheValue)
{
  // One string serves all three calls, so each refusal must replace the earlier text rather than
  // append to it.
  std::string problem;
  Choose("fused.nii", 2, "uchar", { 0, 256 }, problem);
  EXPECT_EQ(problem, "Label value 256 does not fit the label type uchar (-type)");
  Choose("fused.png", 2, "int", { 0, 1 }, problem);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the reason after the colon open.
  EXPECT_EQ(problem.rfind(
              "Cannot write image '" + (m_Scratch.Path() / "fused.png").string() + "' with int labels (-type): ", 0),
            0u)
    << problem;
  Choose("fused.png", 2, "", { 0.5f }, problem);
  EXPECT_EQ(problem.rfind("Cannot write image '" + (m_Scratch.Path() / "fused.png").string() +
                            "': its format holds no pixel type that holds every label exactly",
                          0),
            0u)
    << problem;
}

TEST_F(ChooseType, FloatPosteriorsFitSomeFormatsOnly)
{
  // The value 1/3 uses the full precision of a float, so a format that rounds or scales the maps
  // cannot return it unchanged.
  const std::vector<float> posteriors = { 0.0f, 0.25f, 1.0f / 3.0f, 1.0f };
  EXPECT_EQ(grenvo::WriteProblem((m_Scratch.Path() / "p1.nii.gz").string(), 3, itk::IOComponentEnum::FLOAT, posteriors),
            "");
  EXPECT_NE(grenvo::WriteProblem((m_Scratch.Path() / "p1.png").string(), 2, itk::IOComponentEnum::FLOAT, posteriors),
            "");
  EXPECT_TRUE(m_Scratch.Entries().empty());
}

} // namespace
