// Builds a project with one image group, saves it to a file, loads it into a second project and
// checks that the images came back. No unit is needed.
//
//   save_and_load_project [FILE]      (default: example-project.xml in the current folder)
#include <cstdio>
#include <ctime>
#include <string>

#include "nyx/data/Image.h"
#include "nyx/data/ImageGroup.h"
#include "nyx/data/ImagePoint.h"
#include "nyx/data/ImageProject.h"

int main(int argc, char** argv) {
    const std::string file = argc > 1 ? argv[1] : "example-project.xml";

    Nyx::ImageProject project;
    const std::time_t now = std::time(nullptr);
    Nyx::ImageGroup group("scan patterns", now, now);
    for (int n = 1; n <= 3; ++n) {
        Nyx::Image image("line " + std::to_string(n));
        for (int i = 0; i < 50 * n; ++i)
            image.AddPoint(Nyx::ImagePoint(Nyx::FAP(60.0 + i * 0.2, 40.0 + n * 10.0, 0.0)));
        group.AddImage(image);
    }
    project.ImageGroups().push_back(group);

    // Save writes beside the old file and replaces it only when complete.
    if (!project.Save(file)) {
        std::printf("could not save %s\n", file.c_str());
        return 1;
    }
    Nyx::ImageProject loaded;
    if (!loaded.Load(file)) {
        std::printf("could not load %s\n", file.c_str());
        return 1;
    }
    if (loaded.ImageGroups().size() != 1) {
        std::printf("%s holds %zu image groups, not 1\n", file.c_str(),
                    loaded.ImageGroups().size());
        return 1;
    }
    const Nyx::ImageGroup& back = *loaded.ImageGroups().begin();
    for (const Nyx::Image& image : back)
        std::printf("%s: %zu points\n", image.Name().c_str(), image.Size());
    return back.Size() == 3 ? 0 : 1;
}
