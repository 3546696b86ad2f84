// What a project file may hold is bounded by what a load builds: the writer and the readers
// count the same things against the same bounds, and a file past them is refused before the
// memory is spent.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/log/core.hpp>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "data/DatabaseAccess.h"
#include "data/ProjectFile.h"
#include "nyx/data/ImageProject.h"
#include "nyx/data/ImageSequenceEntry.h"
#include "project_test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#define PROJTEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PROJTEST_ASAN 1
#endif
#endif

namespace {

using namespace Nyx;
using projtest::OldFile;
using projtest::OldImage;

const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);

// One image may hold as many points as the largest image a unit of the catalogue holds, and
// no more.
TEST(ProjectBoundsFromTheCatalogue, OneImageHoldsTheLargestImageAUnitHolds) {
    const detail::DatabaseHandle db = detail::OpenDatabase();
    ASSERT_TRUE(db);
    std::string largest;
    ASSERT_TRUE(detail::QueryText(db.get(), "SELECT MAX(MaxImageSize) FROM hwlist", {},
                                  [&](const detail::TextRow& row) {
                                      if (!row.empty()) largest = row[0].text;
                                  }));
    EXPECT_EQ(largest, std::to_string(detail::kMaxProjectImagePoints));
}

// A group of one image played by one entry, a free image, a compensation function and tone
// buffers. Objects: the group, the function, 256 entries per tone buffer, the free image, the
// entry, the group's image and the function's points. Texts: the names "g", "img", "free", "f"
// and "t" for each tone buffer, and the image's description.
void Fill(ImageProject& project, std::size_t groupPoints, std::size_t freePoints,
          std::size_t functionPoints, std::size_t toneBuffers,
          const std::string& imageDescription = "") {
    ImageGroup group("g", 0, 0);
    group.Author() = group.Company() = group.Revision() = group.Description() = "";
    Image image(groupPoints, ImagePoint(FAP(10.0, 20.0, 30.0)), "img");
    image.Description() = imageDescription;
    group.AddImage(image);
    group.GetSequence().push_back(std::make_shared<ImageSequenceEntry>(image, 0, 1));
    project.ImageGroups().push_back(group);
    Image free(freePoints, ImagePoint(), "free");
    free.Description() = "";
    project.FreeImages().AddImage(free);
    CompensationFunction function;
    function.Name() = "f";
    for (std::size_t i = 0; i < functionPoints; ++i) {
        function.push_back(CompensationPointSpecification(
            CompensationPoint(Percent(50.0), Degrees(0.0), 0, 0.0), MHz(100.0 + i)));
    }
    project.CompensationFunctions().push_back(function);
    for (std::size_t i = 0; i < toneBuffers; ++i) project.ToneBuffers().push_back(ToneBuffer("t"));
}

class ProjectBounds : public projtest::ProjectFolder {};

// For each bound, a project exactly at it saves and loads back within it; one past it is
// refused by the writer, which leaves the old file, and by the reader, when another writer made
// the file.
TEST_F(ProjectBounds, WhatSavesWithinTheBoundsLoadsBack) {
    struct Case {
        const char* what;
        detail::ProjectLimits limits;
        std::function<void(ImageProject&)> at;
        std::function<void(ImageProject&)> past;
    };
    detail::ProjectLimits imagePoints;
    imagePoints.imagePoints = 3;
    detail::ProjectLimits points;
    points.points = 5;
    detail::ProjectLimits objects;
    objects.objects = 1 + 1 + 256 + 1 + 1 + 1 + 2;
    detail::ProjectLimits texts;
    texts.textBytes = 1 + 3 + 4 + 1 + 1;
    const Case cases[] = {
        {"points of one image", imagePoints, [](ImageProject& p) { Fill(p, 3, 2, 2, 1); },
         [](ImageProject& p) { Fill(p, 4, 2, 2, 1); }},
        {"points in all", points, [](ImageProject& p) { Fill(p, 3, 2, 2, 1); },
         [](ImageProject& p) { Fill(p, 3, 3, 2, 1); }},
        {"objects", objects, [](ImageProject& p) { Fill(p, 3, 2, 2, 1); },
         [](ImageProject& p) { Fill(p, 3, 2, 3, 1); }},
        {"texts", texts, [](ImageProject& p) { Fill(p, 3, 2, 2, 1); },
         [](ImageProject& p) { Fill(p, 3, 2, 2, 1, "x"); }},
    };
    for (const Case& c : cases) {
        for (const char* name : {"p.xml", "p.gz"}) {
            const std::string path = Write(name, "old");
            ImageProject at;
            c.at(at);
            ASSERT_TRUE(detail::WriteProjectFile(at, path, c.limits)) << c.what << " " << name;
            ImageProject loaded;
            ASSERT_TRUE(detail::ReadProjectFile(loaded, path, c.limits)) << c.what << " " << name;
            ASSERT_EQ(loaded.ImageGroups().size(), 1u) << c.what;
            EXPECT_EQ(loaded.ImageGroups().cbegin()->Size(), 1u) << c.what;
            EXPECT_EQ((*loaded.ImageGroups().cbegin())[0].Size(), 3u) << c.what;
            ASSERT_EQ(loaded.FreeImages().Size(), 1u) << c.what;
            EXPECT_EQ(loaded.CompensationFunctions().cbegin()->size(), 2u) << c.what;

            ImageProject past;
            c.past(past);
            Write(name, "old");
            {
                projtest::LogLines log;
                EXPECT_FALSE(detail::WriteProjectFile(past, path, c.limits)) << c.what;
                EXPECT_TRUE(log.Has("Project not saved to " + path + ": it holds "))
                    << c.what << " " << name;
            }
            EXPECT_EQ(Raw(path), "old") << c.what << " " << name;
            EXPECT_EQ(Files(), std::vector<std::string>{name}) << c.what;

            ASSERT_TRUE(detail::WriteProjectFile(past, path)) << c.what;
            projtest::LogLines log;
            EXPECT_FALSE(detail::ReadProjectFile(loaded, path, c.limits)) << c.what << " " << name;
            EXPECT_TRUE(log.Has("Project not loaded from " + path + ": it holds "))
                << c.what << " " << name;
            std::filesystem::remove(path);
        }
    }
}

// The pieces of a 2.2 file around a body of groups, functions and tone buffers.
std::string V22(int groups, int functions, int toneBuffers, const std::string& body) {
    return "<ImageProject version=\"v2.2\"><ImageGroupCount Count=\"" + std::to_string(groups) +
           "\"/><CompensationFunctionCount Count=\"" + std::to_string(functions) +
           "\"/><ToneBufferCount Count=\"" + std::to_string(toneBuffers) +
           "\"/><FreeImageCount Count=\"0\"/>" + body + "</ImageProject>";
}

std::string V22Group(const std::string& entries, const std::string& images) {
    return "<ImageGroup Name=\"g\"><Created>0</Created><Modified>0</Modified><Author/><Company/>"
           "<Revision/><Description/><SequenceTable>" +
           entries +
           "<SequenceTermination>0</SequenceTermination><SequenceTerminationIndex>0"
           "</SequenceTerminationIndex></SequenceTable>" +
           images + "</ImageGroup>";
}

std::string Repeat(const std::string& text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// Lets this process's address space grow by that many bytes only; false when it cannot. Not
// under AddressSanitizer, whose shadow memory takes more than any such limit allows.
bool LimitGrowth(std::uint64_t bytes) {
#ifdef PROJTEST_ASAN
    (void)bytes;
    return true;
#else
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    const rlim_t limit = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + bytes;
    const struct rlimit rl {limit, limit};
    return ::setrlimit(RLIMIT_AS, &rl) == 0;
#endif
}

// Files that name more than a project may hold, most of them small gzip files that expand to
// much XML: each load is refused, says why, and never needs more than a little memory. The
// load runs in a child whose address space may grow by 256 MB only (not under AddressSanitizer,
// whose shadow memory takes more than any such limit).
TEST_F(ProjectBounds, FilesPastTheBoundsAreRefusedEarly) {
    const std::string image8M1 =
        "<ImageTable Count=\"1\"><Image Name=\"i\"><ImageUUID>00112233-4455-6677-8899-"
        "aabbccddeeff</ImageUUID><NumChannels>4</NumChannels><Description/><IntOsc>0</IntOsc>"
        "<ClkDiv>0</ClkDiv><ArrayOfImgPoints Size=\"8388609\"/></Image></ImageTable>";
    const std::string emptyToneBuffer =
        "<ToneBuffer Name=\"t\"><ArrayOfTBEntry Size=\"0\"/></ToneBuffer>";
    const std::string noEntries = "<ArrayOfSeqEntry Size=\"0\"/>";
    struct Case {
        const char* what;
        bool gzip;
        std::string text;
    };
    const Case cases[] = {
        {"an image of one point more than the largest unit holds", false,
         V22(1, 0, 0, V22Group(noEntries, image8M1))},
        {"a first-layout image of one point more than the largest unit holds", false,
         OldFile("v1.0", "", 1, OldImage("i", "1", "8388609", ""))},
        {"a first-layout image of more default points than a file may name", false,
         OldFile("v1.0", "", 1, OldImage("i", "0", "65537", ""))},
        {"eight million default points after 9 MB of description", true,
         OldFile("v1.0", "", 1, OldImage("i", "0", "8000000", ""), "01/01/2020 00:00:00",
                 std::string(9000000, 'd'))},
        {"a sequence of 2^31 - 1 entries", false,
         V22(1, 0, 0, V22Group("<ArrayOfSeqEntry Size=\"2147483647\"/>", ""))},
        {"20,000 tone buffers", true, V22(0, 0, 20000, Repeat(emptyToneBuffer, 20000))},
        {"300 tone buffers that give none of their entries", true,
         V22(0, 0, 300, Repeat(emptyToneBuffer, 300))},
    };
    projtest::LogLines log;
    for (const Case& c : cases) {
        const std::string path = c.gzip ? WriteGzip("bomb.gz", c.text) : Write("bomb.xml", c.text);
        const int code = projtest::InChild([&] {
            if (!LimitGrowth(std::uint64_t{256} << 20)) return 4;
            // Running out of memory ends the child at once: the load would catch it.
            std::set_new_handler([] { ::_exit(3); });
            if (ImageProject().Load(path)) return 1;
            return log.Has("Project not loaded from " + path + ": it holds ") ? 0 : 2;
        });
        EXPECT_EQ(code, 0) << c.what << " (1: loaded, 2: refused without saying why, "
                           << "3: out of memory, 4: no memory limit)";
        if (c.gzip) {
            EXPECT_LT(Raw(path).size(), 60000u) << c.what;
        }
    }
}

}  // namespace
