#ifndef TestScenes_h
#define TestScenes_h

// A fusion case as the tests build it: a target, atlases and their label images, in memory and as files, and the
// command line that fuses those files.

#include "ScratchDirectory.h"
#include "TestImageFiles.h"

#include "itkImage.h"

#include <filesystem>
#include <string>
#include <vector>

namespace grenvo_test
{

template <unsigned int D>
struct Scene
{
  typename itk::Image<float, D>::Pointer              target;
  std::vector<typename itk::Image<float, D>::Pointer> atlases;
  // labels[i] belongs to atlases[i].
  std::vector<typename itk::Image<float, D>::Pointer> labels;
};

struct SceneFiles
{
  std::string              target;
  std::vector<std::string> atlases;
  std::vector<std::string> labels;
};

// The file names of a scene of `atlasCount` atlases in `folder`: target<extension>, atlas<i><extension> and
// label<i><extension> for i from 0. An empty folder leaves the names bare, for a run in the scene's folder.
SceneFiles
SceneFileNames(size_t atlasCount, const std::string & extension, const std::filesystem::path & folder = {});

// Writes the scene into `folder` under the names of SceneFileNames, the target first, then each atlas and its labels.
template <unsigned int D>
SceneFiles
WriteScene(const Scene<D> & scene, const std::filesystem::path & folder, const std::string & extension)
{
  const SceneFiles files = SceneFileNames(scene.atlases.size(), extension, folder);
  WriteImage<D>(scene.target, files.target);
  for (size_t a = 0; a < scene.atlases.size(); ++a)
  {
    WriteImage<D>(scene.atlases[a], files.atlases[a]);
    WriteImage<D>(scene.labels[a], files.labels[a]);
  }
  return files;
}

template <unsigned int D>
SceneFiles
WriteScene(const Scene<D> & scene, const ScratchDirectory & folder, const std::string & extension)
{
  return WriteScene<D>(scene, folder.Path(), extension);
}

// The command line up to the output name: dim, the options, then -tg with the target, -g with the atlases and -l
// with their labels.
std::vector<std::string>
SceneArguments(unsigned int dim, const SceneFiles & files, const std::vector<std::string> & options = {});

// SceneArguments, then the output name.
std::vector<std::string>
FusionArguments(unsigned int                     dim,
                const SceneFiles &               files,
                const std::string &              output,
                const std::vector<std::string> & options = {});

} // namespace grenvo_test

#endif
