// The outputs' pixel types and formats, and what NIfTI inputs hide: every writable format either takes the fused
// labels and the posterior maps exactly or is refused before the fusion, never after it.

#include "RunProcess.h"
#include "ScratchDirectory.h"
#include "SyntheticImages.h"
#include "TestImageFiles.h"
#include "TestImageFormats.h"
#include "TestScenes.h"

#include "itkImageIOFactory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace
{

using grenvo_test::ScratchDirectory;
using Words = std::vector<std::string>;

// No test reads this object by name. It is constructed before the tests start, so whatever its
// constructor sets up is in place when images are written and read below.
const grenvo_test::ToolImageFormats imageFormats;

// Three atlases of a 24 x 24 target whose labels 1, 2 and 7 lie in shifted boxes.
grenvo_test::Scene<2>
BoxScene(float extraLabel = 7.0f)
{
  const itk::Size<2>    size{ { 24, 24 } };
  grenvo_test::Scene<2> scene;
  // The target rises by 10 per pixel in x and by 3 in y, so patches have spread everywhere and
  // neighbouring positions differ.
  scene.target = grenvo_test::MakeImage<2>(size, [](const itk::Index<2> & i) { return 10.0 * i[0] + 3.0 * i[1]; });
  for (int a = 0; a < 3; ++a)
  {
    // Each atlas is the target plus its number a and the same ripple along x, so the atlases
    // resemble the target without equalling it.
    scene.atlases.push_back(grenvo_test::MakeImage<2>(
      size, [a](const itk::Index<2> & i) { return 10.0 * i[0] + 3.0 * i[1] + a + std::sin(i[0] * 0.7); }));
    scene.labels.push_back(grenvo_test::MakeImage<2>(size,
                                                     [a, extraLabel](const itk::Index<2> & i) -> float
                                                     {
                                                       // Subtracting a moves the boxes a pixels to the
                                                       // right in atlas a: label 1 covers x 7 to 11 in
                                                       // atlas 0 but 9 to 13 in atlas 2. The atlases
                                                       // therefore disagree near the edges, which gives the
                                                       // posterior maps fractions to store.
                                                       const long x = i[0] - a;
                                                       const long y = i[1];
                                                       if (x >= 7 && x < 12 && y >= 7 && y < 17)
                                                       {
                                                         return 1.0f;
                                                       }
                                                       if (x >= 12 && x < 17 && y >= 7 && y < 12)
                                                       {
                                                         return 2.0f;
                                                       }
                                                       return x >= 12 && x < 17 && y >= 12 && y < 17 ? extraLabel
                                                                                                     : 0.0f;
                                                     }));
  }
  return scene;
}

struct FusionRun
{
  grenvo_test::ProcessResult process;
  bool                       fusedBeforeEnd = false; // the fusion ran (its voting lines were printed)
};

FusionRun
Fuse(const ScratchDirectory & folder, const Words & options, const std::string & output)
{
  // The file names are rebuilt rather than passed in, so the count of three, the extension and the
  // folder must match those of the WriteScene call that stored the scene.
  const grenvo_test::SceneFiles files = grenvo_test::SceneFileNames(3, ".nii.gz", folder.Path());
  FusionRun                     run;
  run.process = grenvo_test::RunGrenvo(grenvo_test::FusionArguments(2, files, output, options));
  // This is set whatever the exit status, which lets a caller tell a refusal before the fusion
  // from one that came after the work was done.
  run.fusedBeforeEnd = run.process.stdoutText.find("VOTING finished") != std::string::npos;
  return run;
}

std::vector<float>
Pixels(const std::string & file)
{
  const auto image = grenvo_test::ReadImage<2>(file);
  // The pixels are copied out because the image is released when this function returns.
  return std::vector<float>(image->GetBufferPointer(),
                            image->GetBufferPointer() + image->GetBufferedRegion().GetNumberOfPixels());
}

itk::IOComponentEnum
ComponentTypeOf(const std::string & file)
{
  // Only the header is read, so the answer is the type stored on disk. Pixels cannot show that,
  // since it returns floats for every stored type.
  const itk::ImageIOBase::Pointer io =
    itk::ImageIOFactory::CreateImageIO(file.c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
  io->SetFileName(file);
  io->ReadImageInformation();
  return io->GetComponentType();
}

// Gives each test its own folder with the scene on disk and one fusion to uncompressed NIfTI,
// whose outputs serve as the expected values for other formats and label types.
class OutputFormats : public ::testing::Test
{
protected:
  void
  SetUp() override
  {
    grenvo_test::WriteScene<2>(BoxScene(), m_Folder.Path(), ".nii.gz");
    // The %d in the posterior name stands for the label value, so this run leaves ref0.nii,
    // ref1.nii, ref2.nii and ref7.nii beside ref.nii.
    m_Reference = Fuse(m_Folder, { "-p", (m_Folder.Path() / "ref%d.nii").string() }, Path("ref.nii")).process;
    // A fatal failure here keeps the test body from running against missing reference files.
    ASSERT_TRUE(m_Reference.ExitedWith(0)) << m_Reference.Describe() << m_Reference.stderrText;
  }

  std::string
  Path(const std::string & name) const
  {
    return (m_Folder.Path() / name).string();
  }

  // A refusal: one line naming `file`, status 1, before the fusion, no output left.
  void
  ExpectRefusedBeforeFusion(const FusionRun & run, const std::string & file, const std::string & unwritten) const
  {
    EXPECT_TRUE(run.process.ExitedWith(1)) << run.process.Describe();
    EXPECT_FALSE(run.fusedBeforeEnd) << "refused only after the fusion:\n" << run.process.stderrText;
    // Exactly one newline means one complete message line, with no second error or warning around
    // it.
    EXPECT_EQ(std::count(run.process.stderrText.begin(), run.process.stderrText.end(), '\n'), 1)
      << run.process.stderrText;
    // The text looked for need not be a path: the label type test passes the offending value 300.
    EXPECT_NE(run.process.stderrText.find(file), std::string::npos) << run.process.stderrText;
    // The file that must be absent can differ from the one named. When a posterior map is refused,
    // the label output of the same run must not exist either.
    EXPECT_FALSE(std::filesystem::exists(unwritten)) << "a refused run wrote " << unwritten;
  }

  ScratchDirectory           m_Folder;
  grenvo_test::ProcessResult m_Reference;
};

TEST_F(OutputFormats, EveryWritableFormatHoldsTheResultsExactlyOrIsRefusedFirst)
{
  const Words extensions = { ".nii", ".nii.gz", ".hdr", ".nrrd", ".nhdr", ".mha", ".mhd", ".gipl", ".h5", ".vtk",
                             ".tif", ".png",    ".bmp", ".jpg",  ".dcm",  ".lsm", ".spr", ".pic",  ".mrc" };
  const std::vector<float> fused = Pixels(Path("ref.nii"));
  for (const std::string & extension : extensions)
  {
    SCOPED_TRACE(extension);
    // The labels.
    const FusionRun labels = Fuse(m_Folder, {}, Path("fused" + extension));
    // Either outcome is accepted for a format inside the loop, as long as it is complete. The
    // checks after the loop pin down which outcome some formats must have.
    if (labels.process.ExitedWith(0))
    {
      EXPECT_EQ(Pixels(Path("fused" + extension)), fused);
    }
    else
    {
      ExpectRefusedBeforeFusion(labels, Path("fused" + extension), Path("fused" + extension));
    }
    // The posterior maps.
    const std::string other = Path("other" + std::to_string(&extension - extensions.data()) + ".nii");
    // The label output is always NIfTI here, so only the posterior format can cause a refusal. Its
    // name carries the position in the list, such as other11.nii for .png, so that a file left by
    // an earlier format cannot fail the check that a refused run wrote nothing.
    const FusionRun   posteriors = Fuse(m_Folder, { "-p", Path("post%d" + extension) }, other);
    if (posteriors.process.ExitedWith(0))
    {
      for (const char * label : { "0", "1", "2", "7" })
      {
        EXPECT_EQ(Pixels(Path(std::string("post") + label + extension)),
                  Pixels(Path(std::string("ref") + label + ".nii")))
          << label;
      }
    }
    else
    {
      // The message is expected to name the map of label 0, the lowest label of the scene.
      ExpectRefusedBeforeFusion(posteriors, Path("post0" + extension), other);
    }
  }
  // Formats known to hold each, and one that holds only whole numbers.
  for (const char * extension : { ".nii.gz", ".nrrd", ".mha" })
  {
    EXPECT_EQ(ComponentTypeOf(Path(std::string("fused") + extension)), itk::IOComponentEnum::FLOAT);
    EXPECT_TRUE(std::filesystem::exists(Path(std::string("post7") + extension))) << extension;
  }
  // With no type requested, labels 0, 1, 2 and 7 all fit unsigned char, so PNG can take them
  // although it stores no floats. The posterior maps hold fractions and must be refused.
  EXPECT_EQ(ComponentTypeOf(Path("fused.png")), itk::IOComponentEnum::UCHAR);
  EXPECT_FALSE(std::filesystem::exists(Path("post7.png")));
}

TEST_F(OutputFormats, LabelTypeIsWrittenWhenItHoldsEveryLabel)
{
  struct TypeCase
  {
    const char *         type;
    itk::IOComponentEnum component;
  };
  const std::vector<float> fused = Pixels(Path("ref.nii"));
  // The labels 0, 1, 2 and 7 are exact in each of these types, so reading any of the files back as
  // float must give the reference pixels.
  for (const TypeCase & c : std::vector<TypeCase>{ { "uchar", itk::IOComponentEnum::UCHAR },
                                                   { "short", itk::IOComponentEnum::SHORT },
                                                   { "int", itk::IOComponentEnum::INT },
                                                   { "double", itk::IOComponentEnum::DOUBLE } })
  {
    SCOPED_TRACE(c.type);
    const FusionRun run = Fuse(m_Folder, { "-type", c.type }, Path(std::string("typed-") + c.type + ".nii.gz"));
    ASSERT_TRUE(run.process.ExitedWith(0)) << run.process.stderrText;
    EXPECT_EQ(ComponentTypeOf(Path(std::string("typed-") + c.type + ".nii.gz")), c.component);
    EXPECT_EQ(Pixels(Path(std::string("typed-") + c.type + ".nii.gz")), fused);
  }
  // A label the type cannot hold, and a type the format cannot store.
  grenvo_test::WriteScene<2>(BoxScene(300.0f), m_Folder.Path(), ".nii.gz");
  // The label files on disk now hold 300 where they held 7, and Fuse picks them up under the same
  // names. Unsigned char ends at 255, so the value is at fault and the message names it instead of
  // the file.
  const FusionRun tooLarge = Fuse(m_Folder, { "-type", "uchar" }, Path("typed-large.nii"));
  ExpectRefusedBeforeFusion(tooLarge, "300", Path("typed-large.nii"));
  EXPECT_EQ(tooLarge.process.stderrText, "Label value 300 does not fit the label type uchar (-type)\n");
  // All labels, 300 included, fit int, so this refusal can only come from the format and must name
  // the file.
  const FusionRun notStored = Fuse(m_Folder, { "-type", "int" }, Path("typed-int.png"));
  ExpectRefusedBeforeFusion(notStored, Path("typed-int.png"), Path("typed-int.png"));
}

// Runs the tool three times on one set of files, changing a single label pixel between runs, so
// each message is seen with the other defects still in place.
TEST(NiftiInputs, NonFiniteLabelsAreRefusedAndNonFiniteIntensitiesWarned)
{
  ScratchDirectory      folder;
  grenvo_test::Scene<2> scene = BoxScene();
  // Pixel (9, 9) lies inside the label 1 box of atlas 1, which is why the last run can restore it
  // by writing 1.
  scene.labels[1]->SetPixel({ { 9, 9 } }, std::numeric_limits<float>::quiet_NaN());
  scene.atlases[2]->SetPixel({ { 3, 4 } }, std::numeric_limits<float>::infinity());
  scene.atlases[2]->SetPixel({ { 5, 4 } }, std::numeric_limits<float>::quiet_NaN());
  const grenvo_test::SceneFiles files = grenvo_test::WriteScene<2>(scene, folder.Path(), ".nii.gz");

  const grenvo_test::ProcessResult refused =
    grenvo_test::RunGrenvo(grenvo_test::FusionArguments(2, files, (folder.Path() / "fused.nii").string()));
  EXPECT_TRUE(refused.ExitedWith(1)) << refused.Describe();
  // Files are looked at in the order target, atlas 0, label 0, ...: the refused label stops before atlas 2.
  EXPECT_EQ(refused.stderrText, "Label image '" + files.labels[1] + "' contains not-a-number values\n");

  scene.labels[1]->SetPixel({ { 9, 9 } }, std::numeric_limits<float>::infinity());
  // Only this label file is rewritten. The two bad intensities stay in the file of atlas 2 and are
  // what the last run warns about.
  grenvo_test::WriteImage<2>(scene.labels[1], files.labels[1]);
  const grenvo_test::ProcessResult infinite =
    grenvo_test::RunGrenvo(grenvo_test::FusionArguments(2, files, (folder.Path() / "fused.nii").string()));
  EXPECT_TRUE(infinite.ExitedWith(1)) << infinite.Describe();
  // The message is searched for rather than compared whole, so other text on the error stream does
  // not fail this step.
  EXPECT_NE(infinite.stderrText.find("Label image '" + files.labels[1] +
                                     "' contains infinite values, which its NIfTI reader turns into 0\n"),
            std::string::npos)
    << infinite.stderrText;

  scene.labels[1]->SetPixel({ { 9, 9 } }, 1.0f);
  grenvo_test::WriteImage<2>(scene.labels[1], files.labels[1]);
  const grenvo_test::ProcessResult warned =
    grenvo_test::RunGrenvo(grenvo_test::FusionArguments(2, files, (folder.Path() / "fused.nii").string()));
  EXPECT_TRUE(warned.ExitedWith(0)) << warned.Describe() << warned.stderrText;
  // Whole equality shows that the repaired label draws no message and that the infinite and the
  // not-a-number pixel are counted together in one warning.
  EXPECT_EQ(warned.stderrText,
            "Warning: image '" + files.atlases[2] +
              "' holds 2 non-finite values, which its NIfTI reader turns into 0\n");
}

} // namespace
