// The outputs' pixel types and formats, and what NIfTI inputs hide: every writable format either takes the fused
// labels and the posterior maps exactly or is refused before the fusion, never after it.

#include "RunProcess.h"
#include "ScratchFolders.h"
#include "ScratchDirectory.h"
#include "SyntheticImages.h"
#include "TestImageFiles.h"
#include "TestImageFormats.h"
#include "TestScenes.h"

#include "itkImageIOFactory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace
{

using grenvo_test::ScratchDirectory;
using Words = std::vector<std::string>;

const grenvo_test::ToolImageFormats imageFormats;

// Three atlases of a 24 x 24 target whose labels 1, 2 and 7 lie in shifted boxes.
grenvo_test::Scene<2>
BoxScene(float extraLabel = 7.0f)
{
  // Target and atlases share one ramp of 10 per column and 3 per row, so pixel (2, 5) of the
  // target holds 35. Patches of an atlas therefore resemble those of the target, while the small
  // offset and the sine keep the images from being identical.
  const itk::Size<2>    size{ { 24, 24 } };
  grenvo_test::Scene<2> scene;
  scene.target = grenvo_test::MakeImage<2>(size, [](const itk::Index<2> & i) { return 10.0 * i[0] + 3.0 * i[1]; });
  for (int a = 0; a < 3; ++a)
  {
    scene.atlases.push_back(grenvo_test::MakeImage<2>(
      size, [a](const itk::Index<2> & i) { return 10.0 * i[0] + 3.0 * i[1] + a + std::sin(i[0] * 0.7); }));
    scene.labels.push_back(grenvo_test::MakeImage<2>(size,
                                                     [a, extraLabel](const itk::Index<2> & i) -> float
                                                     {
                                                       // Atlas a carries its boxes a columns further right:
                                                       // label 1 covers columns 7 to 11 in atlas 0 and 9 to
                                                       // 13 in atlas 2. The rightmost labelled column is 16
                                                       // + 2 = 18, inside the 24, so no box is cut off.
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

// Runs the tool on a 2-D scene that must already lie in the folder: the file names are derived
// again for three atlases and .nii.gz, and nothing is written here. A test that rewrites the scene
// under the same names changes what the next call fuses.
FusionRun
Fuse(const ScratchDirectory & folder, const Words & options, const std::string & output)
{
  const grenvo_test::SceneFiles files = grenvo_test::SceneFileNames(3, ".nii.gz", folder.Path());
  FusionRun                     run;
  run.process = grenvo_test::RunGrenvo(grenvo_test::FusionArguments(2, files, output, options));
  run.fusedBeforeEnd = run.process.stdoutText.find("VOTING finished") != std::string::npos;
  return run;
}

// Returns the buffer as one flat list of floats, whatever type the file stores, so an 8-bit and a
// double file holding the same labels compare equal. A comparison of two lists covers the number
// and order of the pixels but not the shape of the image.
std::vector<float>
Pixels(const std::string & file)
{
  const auto image = grenvo_test::ReadImage<2>(file);
  return std::vector<float>(image->GetBufferPointer(),
                            image->GetBufferPointer() + image->GetBufferedRegion().GetNumberOfPixels());
}

// Asks the image IO factory for a reader of this file and reads only its header information,
// because the type stored on disk can no longer be seen once Pixels has turned the values into
// float.
itk::IOComponentEnum
ComponentTypeOf(const std::string & file)
{
  const itk::ImageIOBase::Pointer io =
    itk::ImageIOFactory::CreateImageIO(file.c_str(), itk::ImageIOFactory::IOFileModeEnum::ReadMode);
  io->SetFileName(file);
  io->ReadImageInformation();
  return io->GetComponentType();
}

// Each test gets its own folder holding the scene and a .nii reference run: ref.nii for the labels
// and ref0.nii, ref1.nii, ref2.nii and ref7.nii for the posterior maps, against which the other
// formats are compared.
class OutputFormats : public ::testing::Test
{
protected:
  void
  SetUp() override
  {
    grenvo_test::WriteScene<2>(BoxScene(), m_Folder.Path(), ".nii.gz");
    m_Reference = Fuse(m_Folder, { "-p", (m_Folder.Path() / "ref%d.nii").string() }, Path("ref.nii")).process;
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
    EXPECT_EQ(std::count(run.process.stderrText.begin(), run.process.stderrText.end(), '\n'), 1)
      << run.process.stderrText;
    EXPECT_NE(run.process.stderrText.find(file), std::string::npos) << run.process.stderrText;
    // Only this one path is looked up. Where a posterior map is refused the caller passes the
    // label output, so a run that wrote its labels before rejecting the maps would fail here.
    EXPECT_FALSE(std::filesystem::exists(unwritten)) << "a refused run wrote " << unwritten;
  }

  ScratchDirectory           m_Folder;
  grenvo_test::ProcessResult m_Reference;
};

// Each of the 19 extensions gets two runs, one for the labels and one for the posterior maps, and
// each run may end in two ways: the pixels equal the reference, or it is refused first. A run that
// succeeds with altered values or fails late is accepted by neither branch.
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
    // The label output goes to .nii, which the reference run has shown to work, so a refusal can
    // only concern the maps. Its number is the position in the list, found by subtracting
    // addresses, which works because the loop variable is a reference into the vector: .nrrd gives
    // other3.nii.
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
      ExpectRefusedBeforeFusion(posteriors, Path("post0" + extension), other);
    }
  }
  // Formats known to hold each, and one that holds only whole numbers.
  for (const char * extension : { ".nii.gz", ".nrrd", ".mha" })
  {
    // The loop over the extensions accepts a refusal for each of them, so a tool that refused
    // everything would pass it; these fixed expectations rule that out. Without -type the labels
    // are stored as float in these formats.
    EXPECT_EQ(ComponentTypeOf(Path(std::string("fused") + extension)), itk::IOComponentEnum::FLOAT);
    EXPECT_TRUE(std::filesystem::exists(Path(std::string("post7") + extension))) << extension;
  }
  // PNG receives the labels as 8-bit values because 0, 1, 2 and 7 fit, but posterior maps can hold
  // fractions, so no map file may appear.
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
  // The rewritten scene has 300 in place of 7 under the same file names, and uchar ends at 255.
  // The output is .nii, which can store uchar, so the label value alone causes the refusal.
  const FusionRun tooLarge = Fuse(m_Folder, { "-type", "uchar" }, Path("typed-large.nii"));
  ExpectRefusedBeforeFusion(tooLarge, "300", Path("typed-large.nii"));
  EXPECT_EQ(tooLarge.process.stderrText, "Label value 300 does not fit the label type uchar (-type)\n");
  // Label 300 fits an int, so here the format is the cause: PNG stores at most 16 bits per sample.
  const FusionRun notStored = Fuse(m_Folder, { "-type", "int" }, Path("typed-int.png"));
  ExpectRefusedBeforeFusion(notStored, Path("typed-int.png"), Path("typed-int.png"));
}

// Three runs over one set of files, with one label value changed between them. A not-a-number
// label and an infinite label each stop the run with status 1, while the non-finite intensities of
// atlas 2, present throughout, only cause a warning once the labels are in order.
TEST(NiftiInputs, NonFiniteLabelsAreRefusedAndNonFiniteIntensitiesWarned)
{
  ScratchDirectory      folder;
  grenvo_test::Scene<2> scene = BoxScene();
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
  grenvo_test::WriteImage<2>(scene.labels[1], files.labels[1]);
  const grenvo_test::ProcessResult infinite =
    grenvo_test::RunGrenvo(grenvo_test::FusionArguments(2, files, (folder.Path() / "fused.nii").string()));
  EXPECT_TRUE(infinite.ExitedWith(1)) << infinite.Describe();
  EXPECT_NE(infinite.stderrText.find("Label image '" + files.labels[1] +
                                     "' contains infinite values, which its NIfTI reader turns into 0\n"),
            std::string::npos)
    << infinite.stderrText;

  // Puts the original label back: in atlas 1 column 9 becomes x = 8, which with row 9 lies in the
  // box of label 1.
  scene.labels[1]->SetPixel({ { 9, 9 } }, 1.0f);
  grenvo_test::WriteImage<2>(scene.labels[1], files.labels[1]);
  const grenvo_test::ProcessResult warned =
    grenvo_test::RunGrenvo(grenvo_test::FusionArguments(2, files, (folder.Path() / "fused.nii").string()));
  EXPECT_TRUE(warned.ExitedWith(0)) << warned.Describe() << warned.stderrText;
  EXPECT_EQ(warned.stderrText,
            "Warning: image '" + files.atlases[2] +
              "' holds 2 non-finite values, which its NIfTI reader turns into 0\n");
}

// ---------------------------------------------------------------------------------------------------------------------
// Output names, checked before the run

// A 3-D case of three atlases whose labels 1 and 2 lie in shifted boxes.
grenvo_test::Scene<3>
BoxScene3()
{
  const itk::Size<3>    size{ { 16, 15, 12 } };
  grenvo_test::Scene<3> scene;
  scene.target =
    grenvo_test::MakeImage<3>(size, [](const itk::Index<3> & i) { return 9.0 * i[0] + 4.0 * i[1] + i[2]; });
  for (int a = 0; a < 3; ++a)
  {
    scene.atlases.push_back(grenvo_test::MakeImage<3>(
      size, [a](const itk::Index<3> & i) { return 9.0 * i[0] + 4.0 * i[1] + i[2] + a + std::sin(i[0] * 0.7); }));
    scene.labels.push_back(grenvo_test::MakeImage<3>(size,
                                                     [a](const itk::Index<3> & i) -> float
                                                     {
                                                       const long x = i[0] - a;
                                                       if (i[2] < 4 || i[2] > 8 || i[1] < 5 || i[1] > 10)
                                                       {
                                                         return 0.0f;
                                                       }
                                                       // Label 1 takes three columns and label 2 the next
                                                       // three, shifted with the atlas: 5 to 7 and 8 to 10
                                                       // in atlas 0, 7 to 9 and 10 to 12 in atlas 2, still
                                                       // inside the 16.
                                                       return x >= 5 && x < 8 ? 1.0f : x >= 8 && x < 11 ? 2.0f : 0.0f;
                                                     }));
  }
  return scene;
}

Words
Concatenated(Words first, const Words & second)
{
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

bool
IsOneLine(const std::string & text)
{
  // The first newline must be the last character, which rejects both a second line and an
  // unfinished one. The test for an empty text is needed: there size() - 1 wraps to the largest
  // size_t, equal to the npos that find returns, and the comparison would hold.
  return !text.empty() && text.find('\n') == text.size() - 1;
}

// Each case is a complete command line with one mistake in its output names. The error text has to
// begin with the expected message, the run must not have printed its parameters, and the folder
// has to list the same entries as before.
TEST(OutputNames, EachMistakeGetsItsOwnReasonBeforeAnythingIsRead)
{
  ScratchDirectory              folder;
  const grenvo_test::SceneFiles files2 = grenvo_test::WriteScene<2>(BoxScene(), folder.Path(), ".nii.gz");
  const grenvo_test::SceneFiles files3 = grenvo_test::WriteScene<3>(BoxScene3(), folder.Path(), "-3.nii.gz");
  const std::string             P = folder.Path().string() + "/";
  std::filesystem::create_directory(P + "results.nii.gz");
  struct NameCase
  {
    unsigned int dimension;
    Words        tail; // options and the output, after the inputs
    std::string  message;
    int          status;
  };
  const std::string           written = "; the extensions written are ";
  // The pattern post%d.jpeg is reported as post0.jpeg, with label 0 put in. In the last case the
  // trailing 2 is used up as the value of -rp, which leaves no output name, and the status is 255
  // instead of 1.
  const std::vector<NameCase> cases = {
    { 2, { P + "fused.foo" }, "Cannot write image '" + P + "fused.foo': unknown extension '.foo'" + written, 1 },
    { 3, { P + "fused.mgz" }, "Cannot write image '" + P + "fused.mgz': unknown extension '.mgz'" + written, 1 },
    { 2, { P + "fused" }, "Cannot write image '" + P + "fused': the name has no extension" + written, 1 },
    { 2, { P + "results.nii.gz" }, "Cannot write image '" + P + "results.nii.gz': it is a directory\n", 1 },
    { 2, { P }, "Cannot write image '" + P + "': it is a directory\n", 1 },
    { 3,
      { P + "fused.png" },
      "Cannot write image '" + P + "fused.png': its format (PNG) is 2-D only, this run is 3-D\n",
      1 },
    { 3,
      { P + "fused.bmp" },
      "Cannot write image '" + P + "fused.bmp': its format (BMP) is 2-D only, this run is 3-D\n",
      1 },
    { 2,
      { P + "fused.jpg" },
      "Cannot write image '" + P + "fused.jpg': its format (JPEG) is lossy: labels cannot survive it\n",
      1 },
    { 2,
      { "-p", P + "post%d.jpeg", P + "fused.nii" },
      "Cannot write posterior map '" + P + "post0.jpeg': its format (JPEG) is lossy: labels cannot survive it\n",
      1 },
    { 3,
      { "-p", P + "post%d.png", P + "fused.nii" },
      "Cannot write posterior map '" + P + "post0.png': its format (PNG) is 2-D only, this run is 3-D\n",
      1 },
    { 2,
      { "-qc", P + "q.png", "-rp", "2" },
      "Output image name missing: the last argument, '2', is the value of -rp (the output image is always the last "
      "argument)\n",
      255 },
  };
  const std::set<std::string> before = folder.Entries();
  for (const NameCase & c : cases)
  {
    SCOPED_TRACE(c.tail.back());
    const grenvo_test::ProcessResult run = grenvo_test::RunGrenvo(
      Concatenated(grenvo_test::SceneArguments(c.dimension, c.dimension == 2 ? files2 : files3), c.tail));
    EXPECT_TRUE(run.ExitedWith(c.status)) << run.Describe() << "\n" << run.stderrText;
    EXPECT_TRUE(IsOneLine(run.stderrText)) << run.stderrText;
    EXPECT_EQ(run.stderrText.rfind(c.message, 0), 0u) << run.stderrText;
    EXPECT_EQ(run.stdoutText.find("PARAMETERS"), std::string::npos) << "refused only after the run began";
    if (c.message.find(written) != std::string::npos)
    {
      for (const char * extension : { ".nii.gz, ", ".nrrd, ", ".mha, ", ".tif, " })
      {
        EXPECT_NE(run.stderrText.find(extension), std::string::npos) << extension;
      }
      EXPECT_EQ(run.stderrText.find(".jpg"), std::string::npos) << "a lossy format is offered";
    }
    EXPECT_EQ(folder.Entries(), before) << "a refused run changed the folder";
  }
}

TEST(OutputNames, ThreeDimensionalStackFormatsAreWritten)
{
  ScratchDirectory                 folder;
  const grenvo_test::SceneFiles    files = grenvo_test::WriteScene<3>(BoxScene3(), folder.Path(), ".nii.gz");
  const grenvo_test::ProcessResult reference =
    grenvo_test::RunGrenvo(grenvo_test::FusionArguments(3, files, folder / "reference.nii"));
  ASSERT_TRUE(reference.ExitedWith(0)) << reference.stderrText;
  const auto   expected = grenvo_test::ReadImage<3>(folder / "reference.nii");
  const size_t voxels = expected->GetBufferedRegion().GetNumberOfPixels();
  for (const char * extension : { ".vtk", ".tif", ".spr", ".lsm", ".pic" })
  {
    SCOPED_TRACE(extension);
    const std::string                output = folder / (std::string("fused") + extension);
    const grenvo_test::ProcessResult run = grenvo_test::RunGrenvo(grenvo_test::FusionArguments(3, files, output));
    ASSERT_TRUE(run.ExitedWith(0)) << run.stderrText;
    const auto written = grenvo_test::ReadImage<3>(output);
    // Fatal, because the next comparison reads `voxels` elements, counted on the reference, from
    // both buffers; a smaller image would be read past its end.
    ASSERT_EQ(written->GetBufferedRegion().GetSize(), expected->GetBufferedRegion().GetSize());
    EXPECT_EQ(std::vector<float>(written->GetBufferPointer(), written->GetBufferPointer() + voxels),
              std::vector<float>(expected->GetBufferPointer(), expected->GetBufferPointer() + voxels));
  }
}

// Each case makes an output coincide with an input or with another output in its own way: a second
// spelling of the path, a posterior name that a label completes, one name given twice, or the
// second file of a two-file format.
TEST(OutputNames, AnOutputThatWouldReplaceAnotherFileIsRefused)
{
  ScratchDirectory              folder;
  const std::string             P = folder.Path().string() + "/";
  const grenvo_test::Scene<2>   scene = BoxScene();
  const grenvo_test::SceneFiles files = grenvo_test::WriteScene<2>(scene, folder.Path(), ".nii.gz");
  grenvo_test::WriteImage<2>(scene.labels[0], P + "mask.nii.gz");
  // Images named .hdr and .mhd put their pixels in a second file, here pair.img and meta.raw, and
  // it is these companions that two of the outputs would replace.
  grenvo_test::WriteImage<2>(scene.target, P + "pair.hdr");
  grenvo_test::WriteImage<2>(scene.atlases[0], P + "meta.mhd");
  grenvo_test::SceneFiles pairTarget = files;
  pairTarget.target = P + "pair.hdr";
  grenvo_test::SceneFiles metaAtlas = files;
  metaAtlas.atlases[0] = P + "meta.mhd";
  struct ClashCase
  {
    grenvo_test::SceneFiles inputs;
    Words                   tail;
    std::string             message;
  };
  // For post%d.nii.gz the clash appears only with label 1 put in, which gives post1.nii.gz. The
  // name meta.nhdr is itself free, but its data file meta.raw is already that of the atlas.
  const std::vector<ClashCase> cases = {
    { files,
      { "-x", P + "mask.nii.gz", P + "./mask.nii.gz" },
      "Output file '" + P + "./mask.nii.gz' is the same file as the mask image '" + P + "mask.nii.gz'" },
    { files,
      { "-p", P + "post%d.nii.gz", P + "post1.nii.gz" },
      "Posterior file '" + P + "post1.nii.gz' is the same file as the output image '" + P + "post1.nii.gz'" },
    { files,
      { "-qc", P + "q.png", P + "q.png" },
      "QC picture '" + P + "q.png' is the same file as the output image '" + P + "q.png'" },
    { pairTarget,
      { P + "pair.img" },
      "Output file '" + P + "pair.img' is the same file as '" + P + "pair.img' of the target image '" + P +
        "pair.hdr'" },
    { metaAtlas,
      { P + "meta.nhdr" },
      "Output file '" + P + "meta.nhdr' writes '" + P + "meta.raw', which is the same file as '" + P +
        "meta.raw' of the atlas image '" + P + "meta.mhd'" },
  };
  std::map<std::string, std::string> before;
  for (const std::string & name : folder.Entries())
  {
    // Contents are kept along with the names, because an input that was replaced would still have
    // its name.
    before[name] = grenvo_test::ReadBytes(folder / name);
  }
  for (const ClashCase & c : cases)
  {
    SCOPED_TRACE(c.tail.back());
    const grenvo_test::ProcessResult run =
      grenvo_test::RunGrenvo(Concatenated(grenvo_test::SceneArguments(2, c.inputs), c.tail));
    EXPECT_TRUE(run.ExitedWith(255)) << run.Describe();
    EXPECT_EQ(run.stderrText, c.message + "\n");
    EXPECT_EQ(run.stdoutText.find("VOTING"), std::string::npos) << "refused only after the fusion";
    std::map<std::string, std::string> after;
    for (const std::string & name : folder.Entries())
    {
      after[name] = grenvo_test::ReadBytes(folder / name);
    }
    EXPECT_TRUE(after == before) << "a refused run changed the folder";
  }
}

// ---------------------------------------------------------------------------------------------------------------------
// Scratch folders, pairs, full disks

// This process's scratch folder name as the writes make it, less the folder and the random end: ".grenvo-PID.START"
// and what follows it (".BOOT.NAMESPACE.HOST"), as `selfAndStart` and `context`.
void
OwnScratchName(std::string & selfAndStart, std::string & context)
{
  // Takes apart the template for a made-up folder. With .grenvo-12.34.b.n.h-XXXXXX the ending is
  // cut off, the dot after 12 is found at 10 and the one after 34 at 13, which gives .grenvo-12.34
  // and .b.n.h. The first search starts behind the prefix because the name itself begins with a
  // dot.
  std::string name = grenvo::ScratchTemplateIn("folder");
  name = name.substr(std::string("folder/").size());
  name = name.substr(0, name.size() - std::string("-XXXXXX").size());
  const size_t pidEnd = name.find('.', std::string(".grenvo-").size());
  const size_t startEnd = name.find('.', pidEnd + 1);
  selfAndStart = name.substr(0, startEnd);
  context = name.substr(startEnd);
}

// Returns the id of a child that has ended and been waited for, so it names no process until the
// system hands it out again.
pid_t
DeadProcessId()
{
  const pid_t child = fork();
  if (child == 0)
  {
    _exit(0);
  }
  // Until it is waited for, an ended child stays in the process table and its id would still count
  // as in use.
  waitpid(child, nullptr, 0);
  return child;
}

// Leftover folders are planted beside the future output, with the inputs kept in a folder of their
// own. One ordinary run then has to remove those whose owner is gone and keep those that may still
// be in use.
TEST(ScratchFolders, ThoseOfRunsThatAreGoneAreRemovedOthersKept)
{
  ScratchDirectory              folder;
  const grenvo_test::SceneFiles files = grenvo_test::WriteScene<2>(BoxScene(), folder.Path(), ".nii.gz");
  ScratchDirectory              results;
  std::string                   live;
  std::string                   context;
  OwnScratchName(live, context);
  const std::string dead = std::to_string(DeadProcessId());
  const std::string self = std::to_string(getpid());
  struct LeftCase
  {
    std::string name;
    bool        removed;
    int         ageHours;
  };
  // The second case carries the id of this living process but a start value of 1, so only the
  // start value shows that the owner was another process. The names without id and start are told
  // apart by age: the one of 48 hours goes, the fresh one stays.
  const std::vector<LeftCase> cases = {
    { ".grenvo-" + dead + ".4242" + context + "-a1b2c3", true, 0 },         // killed run
    { ".grenvo-" + self + ".1" + context + "-d4e5f6", true, 0 },            // its process id now reused
    { live + context + "-g7h8i9", false, 0 },                               // live
    { ".grenvo-" + dead + ".4242.00000000.1.other-host-j1k2l3", false, 0 }, // another host's
    { ".grenvo-Ab12Cd", true, 48 },                                         // older naming, two days old
    { ".grenvo-Ef34Gh", false, 0 },                                         // older naming, fresh
  };
  for (const LeftCase & c : cases)
  {
    std::filesystem::create_directory(results.Path() / c.name);
    grenvo_test::WriteBytes(results.Path() / c.name / "fused.raw", "partial");
    const auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(c.ageHours);
    // Set last, because creating the file in the folder updates the folder's own modification time
    // and would undo the age.
    std::filesystem::last_write_time(results.Path() / c.name, when);
  }
  const grenvo_test::ProcessResult run =
    grenvo_test::RunGrenvo(grenvo_test::FusionArguments(2, files, results / "fused.mha"));
  ASSERT_TRUE(run.ExitedWith(0)) << run.stderrText;
  for (const LeftCase & c : cases)
  {
    EXPECT_EQ(std::filesystem::exists(results.Path() / c.name), !c.removed) << c.name;
  }
}

// Runs writing the same two-file output at once, half with 8-bit and half with 16-bit labels: a header of one kind
// beside the data of the other would read as other labels, or not at all.
TEST(ScratchFolders, ConcurrentRunsNeverLeaveAMixedPair)
{
  ScratchDirectory                 folder;
  const grenvo_test::SceneFiles    files = grenvo_test::WriteScene<2>(BoxScene(), folder.Path(), ".nii.gz");
  const grenvo_test::ProcessResult reference =
    grenvo_test::RunGrenvo(grenvo_test::FusionArguments(2, files, folder / "reference.nii"));
  ASSERT_TRUE(reference.ExitedWith(0)) << reference.stderrText;
  const std::vector<float> expected = Pixels(folder / "reference.nii");
  // Eight processes in each of six rounds for three formats make 144 fusions. The output name
  // stays the same between rounds, so later rounds also replace a finished pair.
  constexpr int            runs = 8;
  constexpr int            rounds = 6;
  for (const char * extension : { ".mhd", ".nhdr", ".hdr" })
  {
    SCOPED_TRACE(extension);
    const std::string output = folder / (std::string("shared") + extension);
    for (int round = 0; round < rounds; ++round)
    {
      // Started by one shell, so that the runs begin together (and this process forks once).
      std::string command;
      for (int r = 0; r < runs; ++r)
      {
        command += "'" GRENVO_EXE "'";
        // Even runs write 8-bit and odd runs 16-bit labels, four of each. The 576 pixels take 576
        // bytes in one kind and 1152 in the other before any compression, so a header beside the
        // wrong data would not give the expected labels.
        for (const std::string & word :
             grenvo_test::FusionArguments(2, files, output, { "-j", "1", "-type", r % 2 == 0 ? "uchar" : "short" }))
        {
          command += " '" + word + "'";
        }
        // The shell's plain wait returns 0 whatever its background jobs returned, so a failed run
        // reports itself on the error stream, and the check below demands that this stream be
        // empty.
        command += " >/dev/null || echo \"run " + std::to_string(r) + " failed\" >&2 & ";
      }
      const grenvo_test::ProcessResult result = grenvo_test::RunProcess("/bin/sh", { "-c", command + "wait" });
      ASSERT_TRUE(result.ExitedWith(0) && result.stderrText.empty()) << result.Describe() << "\n" << result.stderrText;
      EXPECT_EQ(Pixels(output), expected) << "round " << round;
      for (const auto & entry : std::filesystem::directory_iterator(folder.Path()))
      {
        EXPECT_NE(entry.path().filename().string().rfind(".grenvo-", 0), 0u) << entry.path() << " was left";
      }
    }
  }
}

// The output's folder on a small file system of its own (a tmpfs in a private mount namespace): full before the run,
// or with room for the trial writes but not for the fused image; and the temporary folder full, which the writes do
// not need. Skipped where no file system can be mounted.
TEST(ScratchFolders, AFullDiskIsNamedAsSuch)
{
  ScratchDirectory      folder;
  // At 160 x 160 pixels of four bytes the fused float image takes 100 KiB, which fits the empty
  // 256 KiB file system but not the 24 KiB left free in the third case.
  const itk::Size<2>    size{ { 160, 160 } };
  grenvo_test::Scene<2> scene;
  scene.target = grenvo_test::MakeImage<2>(size, [](const itk::Index<2> & i) { return 3.0 * i[0] + i[1]; });
  for (int a = 0; a < 2; ++a)
  {
    scene.atlases.push_back(
      grenvo_test::MakeImage<2>(size, [a](const itk::Index<2> & i) { return 3.0 * i[0] + i[1] + a; }));
    scene.labels.push_back(grenvo_test::MakeImage<2>(
      size, [a](const itk::Index<2> & i) -> float { return i[0] + a > 80 ? (i[1] > 70 ? 2.0f : 1.0f) : 0.0f; }));
  }
  const grenvo_test::SceneFiles    files = grenvo_test::WriteScene<2>(scene, folder.Path(), ".nii.gz");
  const grenvo_test::ProcessResult reference =
    grenvo_test::RunGrenvo(grenvo_test::FusionArguments(2, files, folder / "reference.nii"));
  ASSERT_TRUE(reference.ExitedWith(0)) << reference.stderrText;
  // Seen from outside this is an ordinary folder. Each command mounts its file system over it in a
  // mount namespace of its own, so the mount ends with the command and the next case starts with
  // an empty one.
  const std::string small = folder / "small";
  std::filesystem::create_directory(small);
  struct FullCase
  {
    const char * what;
    std::string  output;
    int          freeKiB;       // left free on the small file system
    bool         temporaryOnIt; // TMPDIR on the small file system, the output beside the inputs
    std::string  message;       // empty: the run succeeds
  };
  const std::vector<FullCase> cases = {
    { "full",
      small + "/fused.nii",
      0,
      false,
      "Cannot write image '" + small + "/fused.nii': no space left on device\n" },
    { "full, two files",
      small + "/fused.mhd",
      0,
      false,
      "Cannot write image '" + small + "/fused.mhd': no space left on device\n" },
    { "room for the trial only",
      small + "/fused.nii",
      24,
      false,
      "Cannot write image '" + small + "/fused.nii': no space left on device\n" },
    { "temporary folder full", folder / "beside.mha", 0, true, "" },
  };
  for (const FullCase & c : cases)
  {
    SCOPED_TRACE(c.what);
    // The word mounted, printed only after the mount, tells a machine that forbids mounting from a
    // tool that fails. The filler takes what the case does not leave free: for 24 KiB that is 232
    // x 1024 = 237568 bytes.
    std::string command = "mount -t tmpfs -o size=256k tmpfs '" + small + "' 2>/dev/null || exit 77; echo mounted; " +
                          "head -c $((256 * 1024 - " + std::to_string(c.freeKiB) + " * 1024)) /dev/zero > '" + small +
                          "/filler' 2>/dev/null; ";
    command += c.temporaryOnIt ? "TMPDIR='" + small + "' " : "";
    command += "'" GRENVO_EXE "'";
    for (const std::string & word : grenvo_test::FusionArguments(2, files, c.output))
    {
      command += " '" + word + "'";
    }
    // The tool's status is saved first, since rm and ls would replace it. With the filler gone, ls
    // lists only what the tool left behind, and it writes to the error stream, where the
    // comparison of the message sees it.
    command += " >/dev/null; status=$?; rm '" + small + "/filler'; ls -A '" + small + "' >&2; exit $status";
    // Without root, a user namespace of its own may mount.
    grenvo_test::ProcessResult run;
    // The first form needs root, the second makes the caller root inside a user namespace. The
    // loop stops once the mount has worked, whatever the tool returned, because three of the four
    // cases expect it to fail.
    for (const Words & unshare : { Words{ "--mount" }, Words{ "--user", "--map-root-user", "--mount" } })
    {
      run = grenvo_test::RunProcess("/usr/bin/unshare", Concatenated(unshare, { "/bin/sh", "-c", command }));
      if (run.stdoutText.find("mounted") != std::string::npos)
      {
        break;
      }
    }
    if (run.stdoutText.find("mounted") == std::string::npos)
    {
      GTEST_SKIP() << "no file system can be mounted here: " << run.Describe() << " " << run.stderrText;
    }
    if (c.message.empty())
    {
      EXPECT_TRUE(run.ExitedWith(0)) << run.Describe() << "\n" << run.stderrText;
      EXPECT_EQ(Pixels(c.output), Pixels(folder / "reference.nii"));
    }
    else
    {
      EXPECT_TRUE(run.ExitedWith(1)) << run.Describe() << "\n" << run.stderrText;
      // The message, then the small file system's listing: nothing left on it.
      EXPECT_EQ(run.stderrText, c.message);
    }
  }
}

// Runs once with the target and once with atlas 1 scaled up, each in a fresh folder. The brightest
// target pixel is 10 x 23 + 3 x 23 = 299 and becomes about 3e19, a finite float whose square,
// about 9e38, exceeds the single-precision maximum of 3.4e38.
TEST(InputChecks, IntensitiesThatOverflowThePatchStatisticsAreRefused)
{
  for (const bool inTarget : { true, false })
  {
    SCOPED_TRACE(inTarget ? "target" : "atlas 1");
    ScratchDirectory      folder;
    grenvo_test::Scene<2> scene = BoxScene();
    // Copies the smart pointer and not the image, so the loop scales the pixels inside the scene
    // that is written next.
    const auto            scaled = inTarget ? scene.target : scene.atlases[1];
    for (float * v = scaled->GetBufferPointer();
         v != scaled->GetBufferPointer() + scaled->GetBufferedRegion().GetNumberOfPixels();
         ++v)
    {
      *v *= 1e17f;
    }
    const grenvo_test::SceneFiles    files = grenvo_test::WriteScene<2>(scene, folder.Path(), ".nii.gz");
    const grenvo_test::ProcessResult run =
      grenvo_test::RunGrenvo(grenvo_test::FusionArguments(2, files, folder / "fused.nii"));
    EXPECT_TRUE(run.ExitedWith(1)) << run.Describe();
    const std::string name = inTarget ? files.target : files.atlases[1];
    EXPECT_TRUE(IsOneLine(run.stderrText)) << run.stderrText;
    EXPECT_EQ(run.stderrText.rfind("Image '" + name + "' holds intensities up to ", 0), 0u) << run.stderrText;
    EXPECT_NE(run.stderrText.find("with 25 voxels per patch (-rp)"), std::string::npos) << run.stderrText;
    EXPECT_FALSE(std::filesystem::exists(folder / "fused.nii"));
  }
}

} // namespace
