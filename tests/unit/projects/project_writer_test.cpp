/*
 * Builds projects in memory, saves them into the test's own folder and checks the files that
 * result. Structure and values are compared through the parsed outline, while details a parser
 * hides, such as escaping and the form of empty elements, are checked in the raw bytes. Other
 * tests cover the choice of compression by file name, the longest texts that can be loaded back,
 * and saves that must fail without touching the file already there. Logging is off except where a
 * test captures messages to check the reason for a refusal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/log/core.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/ProjectFile.h"
#include "nyx/data/ImageProject.h"
#include "nyx/data/ImageSequenceEntry.h"
#include "nyx/data/ImageTableEntry.h"
#include "nyx/data/ToneSequenceEntry.h"
#include "nyx/types/LibraryInfo.h"
#include "project_test_util.h"

namespace {

using namespace Nyx;
using Lines = std::vector<std::string>;

// The comma expression switches logging off while statics are initialised, before any test runs;
// the constant exists only to carry that call. LogLines switches it on again for a while.
const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);

// Keeps the low 32 bits of a time and reads them as signed, the way times appear in the file:
// 2147483648 becomes -2147483648, and smaller non-negative times stay as they are.
std::string Int32(std::int64_t t) {
    return std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(t)));
}

// Bytes 0 to 15 in order, so a swapped or reordered byte would show in the text
// 00010203-0405-0607-0809-0a0b0c0d0e0f.
std::array<std::uint8_t, 16> Counting() {
    std::array<std::uint8_t, 16> u{};
    for (std::uint8_t i = 0; i < 16; ++i) u[i] = i;
    return u;
}

class ProjectWriter : public projtest::ProjectFolder {};

TEST_F(ProjectWriter, EmptyProject) {
    const ImageProject project;
    const std::string path = Path("empty.xml");
    ASSERT_TRUE(project.Save(path));
    // The four counts are written even when they are zero, and in this order.
    EXPECT_EQ(projtest::Outline(path), (Lines{"ImageProject version=v2.2",
                                               "  ImageGroupCount Count=0",
                                               "  CompensationFunctionCount Count=0",
                                               "  ToneBufferCount Count=0",
                                               "  FreeImageCount Count=0"}));
    const std::string xml = Raw(path);
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << xml;
    // The outline leaves out comments, so the raw text has to show that one stands before the root
    // element. Without any comment, find gives npos and the check fails.
    EXPECT_LT(xml.find("<!--"), xml.find("<ImageProject"));
    EXPECT_NE(xml.find("<ImageGroupCount Count=\"0\"/>"), std::string::npos) << xml;
    // The count element is named FreeImageCount, which this search does not match; only a
    // FreeImages element would.
    EXPECT_EQ(xml.find("FreeImages"), std::string::npos);
}

TEST_F(ProjectWriter, EveryElementInItsPlace) {
    ImageProject project;
    // 2^31 seconds is the first time that no longer fits a signed 32-bit number, so the expected
    // Created text is negative.
    ImageGroup group("G", static_cast<std::time_t>(2147483648LL), 0);
    // Holds characters that XML must escape. The outline shows them restored, and the raw check at
    // the end shows the escapes themselves.
    group.Author() = "Ada & <Bob>";
    group.Company() = "";
    group.Revision() = "2";
    group.Description() = "d";

    // 100 MHz is expected in the file as 100000000.000 Hz, and the phase of 370 degrees as it
    // stands, not wrapped to 10.
    const FAP ch1(100.0, 50.0, 370.0);
    Image image(1, ImagePoint(ch1, FAP(), FAP(), FAP(), 0.25f, 1.0f, 0xFFFFFFFFu), "img");
    auto fromImage = std::make_shared<ImageSequenceEntry>(image, 1, 4);
    // Times are written in seconds with seven decimals, so 2.5 microseconds gives 0.0000025.
    fromImage->GetSyncDelay() = Duration(2.5e-6);
    fromImage->GetImgDelay() = Duration(0.5);
    fromImage->SetFrequencyOffset(MHz(3), RFChannel());  // offsets are not part of the file
    group.AddImage(image);
    group.GetSequence().push_back(fromImage);
    group.GetSequence().push_back(std::make_shared<ToneSequenceEntry>(ToneBuffer("t"), 1, 2));
    // This entry names an image by UUID that is in neither the group nor the free images; it is
    // still written, with that UUID.
    group.GetSequence().push_back(std::make_shared<ImageSequenceEntry>(
        ImageTableEntry(0, 0, 0, 0, 0, Counting(), ""), 3, 0, 1));
    group.GetSequence().OnTermination(5, 3);
    project.ImageGroups().push_back(group);

    CompensationFunction function;
    function.Name() = "F";
    // Four different values plus a frequency, so that swapped fields would show: 80 is the
    // amplitude, 10 the phase, 7 the digital and 0.5 the analog sync value.
    function.push_back(
        CompensationPointSpecification(CompensationPoint(80.0, 10.0, 7, 0.5), MHz(50)));
    project.CompensationFunctions().push_back(function);
    project.FreeImages().AddImage(Image("loose"));

    const std::string path = Path("p.xml");
    ASSERT_TRUE(project.Save(path));
    // UUIDs and modification times differ from run to run, so the expected lines take them from
    // the project that was saved.
    const ImageGroup& saved = *project.ImageGroups().cbegin();
    const std::string imageUuid = UuidToString(saved[0].GetUUID());
    // The sequence entry and the image in the table must carry the same UUID, since that is how
    // the file links the two.
    EXPECT_EQ(imageUuid, UuidToString(fromImage->GetUUID()));
    const std::string freeUuid = UuidToString(project.FreeImages()[0].GetUUID());
    // Channels 2 to 4 were given default values. Their lines are spliced in between the first
    // channel and the sync values.
    const Lines zeroFaps = {"            FAP Ch=2 Freq=0.000 Ampl=0.000 Phase=0.000",
                            "            FAP Ch=3 Freq=0.000 Ampl=0.000 Phase=0.000",
                            "            FAP Ch=4 Freq=0.000 Ampl=0.000 Phase=0.000"};
    // The comparison covers order, nesting and attributes as well as values, so an added, missing
    // or moved element fails the test.
    Lines expected = {
        "ImageProject version=v2.2",
        "  ImageGroupCount Count=1",
        "  CompensationFunctionCount Count=1",
        "  ToneBufferCount Count=0",
        "  FreeImageCount Count=1",
        "  ImageGroup Name=G",
        "    Created = -2147483648",  // beyond 2038-01-19: the signed 32-bit text
        "    Modified = " + Int32(saved.GetModifiedTime()),
        "    Author = Ada & <Bob>",
        "    Company",
        "    Revision = 2",
        "    Description = d",
        "    SequenceTable",
        "      ArrayOfSeqEntry Size=2",  // the tone entry has no place in the file
        "        SeqEntry",
        "          Image = " + imageUuid,
        "          RptType = 1",
        "          Rpts = 4",
        "          SyncDel = 0.0000025",
        "          IntOsc = 100000.0000000",
        "          ImgDelay = 0.5000000",
        "          ClkDiv = 1",
        "        SeqEntry",
        "          Image = 00010203-0405-0607-0809-0a0b0c0d0e0f",
        "          RptType = 0",
        "          Rpts = 1",
        "          SyncDel = 0.0000000",
        "          IntOsc = 1000.0000000",
        "          ImgDelay = 0.0000000",
        "          ClkDiv = 3",
        "      SequenceTermination = 5",
        "      SequenceTerminationIndex = 3",
        "    ImageTable Count=1",
        "      Image Name=img",
        "        ImageUUID = " + imageUuid,
        "        NumChannels = 4",
        "        Description = image",
        "        IntOsc = 100000.0000000",
        "        ClkDiv = 1",
        "        ArrayOfImgPoints Size=1",
        "          ImgPoint",
        "            FAP Ch=1 Freq=100000000.000 Ampl=50.000 Phase=370.000",
    };
    expected.insert(expected.end(), zeroFaps.begin(), zeroFaps.end());
    const Lines tail = {
        "            SyncDig = -1",  // 2^32 - 1 as a signed 32-bit number
        "            SyncAnlg1 = 0.2500",
        "            SyncAnlg2 = 1.0000",
        "  CompensationFunction Name=F",
        "    Modified = " + Int32(project.CompensationFunctions().cbegin()->GetModifiedTime()),
        "    ArrayOfCompensationPointSpecification Size=1",
        "      CompensationPointSpecification",
        "        Freq = 50000000.000",
        "        Ampl = 80.000",
        "        Phase = 10.000",
        "        SyncDig = 7",
        "        SyncAnlg = 0.5000",
        "  FreeImages",
        "    Image Name=loose",
        "      ImageUUID = " + freeUuid,
        "      NumChannels = 4",
        "      Description = image",
        "      IntOsc = 100000.0000000",
        "      ClkDiv = 1",
        "      ArrayOfImgPoints Size=0",
    };
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(projtest::Outline(path), expected);

    const std::string xml = Raw(path);
    // To a parser this is the same as the short form, so only the raw text can tell them apart: an
    // empty text keeps both tags, while an empty array uses the short form.
    EXPECT_NE(xml.find("<Company></Company>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<ArrayOfImgPoints Size=\"0\"/>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<Author>Ada &amp; &lt;Bob&gt;</Author>"), std::string::npos) << xml;
}

TEST_F(ProjectWriter, EmptySequenceInTheEmptyElementForm) {
    ImageProject project;
    project.ImageGroups().push_back(ImageGroup("G", 0, 0));
    const std::string path = Path("p.xml");
    ASSERT_TRUE(project.Save(path));
    const std::string xml = Raw(path);
    // The search text spans three neighbouring elements, so it also fixes their order and that no
    // white space stands between them.
    EXPECT_NE(xml.find("<ArrayOfSeqEntry Size=\"0\"/><SequenceTermination>0</SequenceTermination>"
                       "<SequenceTerminationIndex>0</SequenceTerminationIndex>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<ImageTable Count=\"0\"/>"), std::string::npos) << xml;
}

TEST_F(ProjectWriter, ToneBuffersHoldAll256Entries) {
    ImageProject project;
    ToneBuffer tones("tones");
    // Only the last entry is set, and the one value given applies to all four channels, so its
    // channel 4 must be the last line of the outline. The sync values 0.5 and 9 are there to show
    // up after it if they were written.
    tones[255] = ImagePoint(FAP(1.0, 2.0, 3.0), 0.5f, 9);
    project.ToneBuffers().push_back(tones);
    const std::string path = Path("t.xml");
    ASSERT_TRUE(project.Save(path));
    const Lines lines = projtest::Outline(path);
    // The leading spaces are part of the match: an entry lies three levels deep, hence six spaces,
    // and its FAP elements one deeper, hence eight.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "      TBEntry"), 256);
    // Entries that were never set are written too, each with four channels, which makes 1024
    // lines.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("        FAP Ch=", 0) == 0; }),
              4 * 256);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "  ToneBuffer Name=tones"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "    ArrayOfTBEntry Size=256"), lines.end());
    // Tones carry no sync values.
    EXPECT_EQ(lines.back(), "        FAP Ch=4 Freq=1000000.000 Ampl=2.000 Phase=3.000");
}

TEST_F(ProjectWriter, CompressionFollowsTheExtension) {
    ImageProject project;
    // One project is saved under every name, so its UUIDs and times are the same in each file and
    // the texts can be compared whole.
    project.FreeImages().AddImage(Image(3, ImagePoint(), "x"));
    const std::string plain = Path("reference.xml");
    ASSERT_TRUE(project.Save(plain));
    ASSERT_FALSE(IsGzip(plain));
    struct Case {
        const char* name;
        bool gzip;
    };
    // Only the last extension counts, in upper or lower case: p.xml.bak ends in .bak and is
    // compressed, as is a name with no extension.
    const Case cases[] = {{"upper.XML", false}, {"mixed.XmL", false}, {"p.xml.bak", true},
                          {"p.gz", true},       {"noextension", true}, {"p.xm", true}};
    for (const Case& c : cases) {
        const std::string path = Path(c.name);
        ASSERT_TRUE(project.Save(path)) << c.name;
        EXPECT_EQ(IsGzip(path), c.gzip) << c.name;
        // Xml unpacks where needed, so this shows that compression changes the storage and not the
        // text.
        EXPECT_EQ(Xml(path), Xml(plain)) << c.name;
    }
}

// The longest text and the longest name save and load back, the name even when made of the
// character that escapes longest; one byte more is refused.
TEST_F(ProjectWriter, TextsUpToWhatTheParserReads) {
    const std::string path = Write("p.xml", "old contents");
    struct Case {
        bool name;
        std::size_t size;
        char fill;
    };
    // The name is written as an attribute, where a double quote takes the six bytes of &quot;, so
    // the file holds far more bytes than the name itself.
    for (const Case& c : {Case{false, detail::kMaxProjectTextBytes, 'a'},
                          Case{true, detail::kMaxProjectNameBytes, '"'}}) {
        // The size that fits must come first: the check after the refused save relies on a good
        // save having replaced the old contents.
        for (const std::size_t size : {c.size, c.size + 1}) {
            const std::string text(size, c.fill);
            ImageProject project;
            ImageGroup group("G", 0, 0);
            if (c.name) {
                group.Name() = text;
            } else {
                group.Description() = text;
            }
            project.ImageGroups().push_back(group);
            const bool fits = size == c.size;
            ASSERT_EQ(project.Save(path), fits) << "name " << c.name << ", " << size;
            if (!fits) {
                EXPECT_NE(Raw(path), "old contents");  // the save that fitted stays
                continue;
            }
            // Loading into a new project shows that the limit is low enough for the parser, not
            // merely that the writer accepts the text.
            ImageProject loaded;
            ASSERT_TRUE(loaded.Load(path)) << "name " << c.name;
            const ImageGroup& g = *loaded.ImageGroups().cbegin();
            EXPECT_EQ(c.name ? g.Name() : g.Description(), text);
        }
    }
}

TEST_F(ProjectWriter, AFailedSaveLeavesTheOldFile) {
    const std::string path = Write("p.xml", "old contents");
    struct Case {
        const char* what;
        std::string text;
    };
    // Each text is unfit for XML in its own way. The NUL case passes its length, since the string
    // would otherwise end at the NUL. C3 lacks a continuation byte, C0 AF is a two-byte form of
    // "/", ED A0 80 encodes U+D800, and EF BF BE is well-formed UTF-8 for a character XML does not
    // allow.
    const Case cases[] = {
        {"control character", std::string("a\x01z")},
        {"NUL", std::string("a\0z", 3)},
        {"invalid UTF-8", "caf\xC3("},
        {"overlong UTF-8", "\xC0\xAF"},
        {"UTF-8 surrogate", "\xED\xA0\x80"},
        {"non-character U+FFFE", "\xEF\xBF\xBE"},
        {"truncated UTF-8", "\xE2\x82"},
    };
    for (const Case& c : cases) {
        // The same text goes in turn into an attribute, a group's element and an image's element,
        // so each of these paths has to refuse it: seven texts in three places make 21 saves.
        for (int where = 0; where < 3; ++where) {
            ImageProject project;
            ImageGroup group("G", 0, 0);
            if (where == 0) group.Name() = c.text;
            if (where == 1) group.Description() = c.text;
            Image image("img");
            if (where == 2) image.Description() = c.text;
            group.AddImage(image);
            project.ImageGroups().push_back(group);
            // A new capture in every round, so a message from an earlier save cannot satisfy the
            // check.
            projtest::LogLines log;
            EXPECT_FALSE(project.Save(path)) << c.what << " in place " << where;
            EXPECT_TRUE(log.Has("Project not saved: a text holds a character")) << c.what;
            EXPECT_EQ(Raw(path), "old contents") << c.what;
            // The old file must be the only one left; a partly written new file beside it would
            // show here.
            EXPECT_EQ(Files(), std::vector<std::string>{"p.xml"}) << c.what;
        }
    }

    const ImageProject empty;
    // Saving does not create the folder that the path names.
    EXPECT_FALSE(empty.Save(Path("missing/p.xml")));
    // A valid project replaces the same file after all the refusals, so it was the texts, not the
    // path, that stopped the earlier saves.
    ASSERT_TRUE(empty.Save(path));
    EXPECT_NE(Raw(path), "old contents");
    EXPECT_EQ(Files(), std::vector<std::string>{"p.xml"});
}

}  // namespace
