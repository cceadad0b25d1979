/*
 * Forms the file names of a fusion case and the command line that takes them. SceneFileNames only
 * builds strings and touches no file; SceneArguments places those names behind their flags, and
 * FusionArguments extends its result with the output.
 */
#include "TestScenes.h"

namespace grenvo_test
{

SceneFiles
SceneFileNames(size_t atlasCount, const std::string & extension, const std::filesystem::path & folder)
{
  SceneFiles files;
  files.target = (folder / ("target" + extension)).string();
  for (size_t a = 0; a < atlasCount; ++a)
  {
    // Folder /s, extension .nii and a = 1 give /s/atlas1.nii and /s/label1.nii, both at position 1
    // of their lists.
    files.atlases.push_back((folder / ("atlas" + std::to_string(a) + extension)).string());
    files.labels.push_back((folder / ("label" + std::to_string(a) + extension)).string());
  }
  return files;
}

std::vector<std::string>
SceneArguments(unsigned int dim, const SceneFiles & files, const std::vector<std::string> & options)
{
  std::vector<std::string> arguments{ std::to_string(dim) };
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.insert(arguments.end(), { "-tg", files.target, "-g" });
  // Atlases and labels keep their list order, which is all that pairs them on the command line.
  arguments.insert(arguments.end(), files.atlases.begin(), files.atlases.end());
  arguments.push_back("-l");
  arguments.insert(arguments.end(), files.labels.begin(), files.labels.end());
  return arguments;
}

std::vector<std::string>
FusionArguments(unsigned int                     dim,
                const SceneFiles &               files,
                const std::string &              output,
                const std::vector<std::string> & options)
{
  std::vector<std::string> arguments = SceneArguments(dim, files, options);
  arguments.push_back(output);
  return arguments;
}

} // namespace grenvo_test
