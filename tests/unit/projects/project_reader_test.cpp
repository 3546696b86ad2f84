/*
 * Checks how ImageProject reads its XML project files and writes them back, against text built
 * here by hand. ProjectV2 builds a document for a given 2.x version and FirstLayout builds one in
 * the older v1.0 form. The tests write such text to a file, load it, and compare the resulting
 * groups, images, sequences, compensation functions and tone buffers with expected values. Refusal
 * tests change one piece of a loadable text and expect Load to return false without throwing. The
 * last two tests go below the project level, to the number parser and the pull reader. Loaded
 * images receive new UUIDs, so sequence entries are compared with the loaded image's UUID and not
 * with the one in the text.
 */
#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <cmath>
#include <ctime>
#include <iterator>
#include <cstdint>
#include <string>
#include <vector>

#include "data/XmlPullReader.h"
#include "nyx/data/ImageProject.h"
#include "nyx/data/ImageSequenceEntry.h"
#include "nyx/data/ToneSequenceEntry.h"
#include "nyx/types/LibraryInfo.h"
#include "project_test_util.h"

namespace {

using namespace Nyx;
using projtest::OldChannel;
using projtest::OldEntry;
using projtest::OldFile;
using projtest::OldImage;
using projtest::OldPoint;

// The comma expression switches Boost.Log off while this namespace-scope variable is initialised,
// so refused loads don't fill the test output with messages. The value itself only gives the call
// somewhere to run.
const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);

// Written in lower case on purpose: ProjectV2 repeats this UUID in upper case in its second
// sequence entry, to show that both spellings name the same image.
const char* const kUuidA = "00112233-4455-6677-8899-aabbccddeeff";
const char* const kUuidB = "ffeeddcc-bbaa-9988-7766-554433221100";

// Element names of the 2.x versions.
struct Version {
    // Goes unchanged into the root's version attribute. The instantiation below also skips its
    // first three characters to form a test name, so it has to start with "v2." and end in
    // characters a test name may hold.
    const char* text;
    const char* groupCount;
    const char* functionCount;
    const char* freeCount;  // empty: none in this version
    const char* group;
    const char* function;
};

// These four constants are the parameter values of ProjectReaderV2. Refusal and failure tests also
// use k22 as their loadable starting text.
const Version k22{"v2.2", "ImageGroupCount", "CompensationFunctionCount", "FreeImageCount",
                  "ImageGroup", "CompensationFunction"};
const Version k21{"v2.1", "ImageGroupCount", "CompensationTableCount", "FreeImageCount",
                  "ImageGroup", "Compensation"};
// The empty freeCount makes ProjectV2 leave out both the count element and the FreeImages section,
// and the field test then expects an empty free image group.
const Version k20{"v2.0", "ImageFileCount", "CompensationTableCount", "", "ImageFile",
                  "Compensation"};
// Has the same element names as k22 and differs in the version text alone, so it shows that a
// higher minor number is read with the 2.2 names.
const Version k25{"v2.5", "ImageGroupCount", "CompensationFunctionCount", "FreeImageCount",
                  "ImageGroup", "CompensationFunction"};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Version. Failure messages then show "v2.1" instead of the struct's raw bytes.
void PrintTo(const Version& v, std::ostream* os) {
    *os << v.text;
}

// Builds one FAP element. The numbers are passed as text, so a test decides the exact digits the
// parser sees. Freq is in hertz, while the expectations below are in megahertz.
std::string Fap(int ch, const char* freq, const char* ampl, const char* phase) {
    return std::string("<FAP Ch=\"") + std::to_string(ch) + "\" Freq=\"" + freq + "\" Ampl=\"" +
           ampl + "\" Phase=\"" + phase + "\"/>";
}

// Image "first" (file UUID A): two points, the second with channels 1 and 4 only; image
// "empty" (file UUID B) without points.
const std::string kImages = std::string(R"(
    <ImageTable Count="2">
      <Image Name="first">
        <ImageUUID>)") + kUuidA + R"(</ImageUUID>
        <NumChannels>4</NumChannels>
        <Description>two points</Description>
        <IntOsc>250000.0000000</IntOsc>
        <ClkDiv>3</ClkDiv>
        <ArrayOfImgPoints Size="2">
          <ImgPoint>
            )" + Fap(1, "100000000.000", "150.000", "370.000") + R"(
            )" + Fap(2, "1000000.500", "20.000", "0.000") + R"(
            )" + Fap(3, "0.000", "0.000", "-10.000") + R"(
            )" + Fap(4, "2000000.000", "40.000", "90.000") + R"(
            <SyncDig>0x10</SyncDig>
            <SyncAnlg1>1.5000</SyncAnlg1>
            <SyncAnlg2>0.2500</SyncAnlg2>
          </ImgPoint>
          <ImgPoint>
            )" + Fap(1, "5000000.000", "10.000", "1.000") + R"(
            )" + Fap(4, "6000000.000", "11.000", "2.000") + R"(
            <SyncDig>-1</SyncDig>
            <SyncAnlg1>0.0000</SyncAnlg1>
            <SyncAnlg2>0.0000</SyncAnlg2>
          </ImgPoint>
        </ArrayOfImgPoints>
      </Image>
      <Image Name="empty">
        <ImageUUID>)" + kUuidB + R"(</ImageUUID>
        <NumChannels>4</NumChannels>
        <Description></Description>
        <IntOsc>100000.0000000</IntOsc>
        <ClkDiv>1</ClkDiv>
        <ArrayOfImgPoints Size="0"/>
      </Image>
    </ImageTable>)";

// A project of every feature the 2.x layouts have, written by hand with the version's names.
std::string ProjectV2(const Version& v) {
    // Holds the free image count element, or nothing for a version without one. It carries its own
    // leading newline and indentation, so the text around it stays the same in both cases.
    const std::string free = *v.freeCount != '\0' ? std::string("\n  <") + v.freeCount +
                                                        " Count=\"1\"/>"
                                                  : std::string();
    // The counts come first, and the sections follow in the same order. The three entries cover
    // different lookups: the first names image A, the second names it in upper case with a clock
    // divide of 2, and the third names a UUID that no image has, with a divide of 0. Revision
    // holds only blanks and Description nothing, to tell kept whitespace from empty text.
    std::string text = std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- written by hand -->
<ImageProject version=")") + v.text + R"(">
  <)" + v.groupCount + R"( Count="1"/>
  <)" + v.functionCount + R"( Count="1"/>
  <ToneBufferCount Count="1"/>)" + free + R"(
  <)" + v.group + R"( Name="Scan">
    <Created>1000</Created>
    <Modified>-2</Modified>
    <Author>Ada</Author>
    <Company>Works &amp; Co</Company>
    <Revision>   </Revision>
    <Description></Description>
    <SequenceTable>
      <ArrayOfSeqEntry Size="3">
        <SeqEntry>
          <Image>)" + kUuidA + R"(</Image>
          <RptType>1</RptType>
          <Rpts>4</Rpts>
          <SyncDel>0.0000025</SyncDel>
          <IntOsc>50000.0000000</IntOsc>
          <ImgDelay>0.5000000</ImgDelay>
          <ClkDiv>1</ClkDiv>
        </SeqEntry>
        <SeqEntry>
          <Image>00112233-4455-6677-8899-AABBCCDDEEFF</Image>
          <RptType>0</RptType>
          <Rpts>1</Rpts>
          <SyncDel>0</SyncDel>
          <IntOsc>50000</IntOsc>
          <ImgDelay>0</ImgDelay>
          <ClkDiv>2</ClkDiv>
        </SeqEntry>
        <SeqEntry>
          <Image>01234567-89ab-cdef-0123-456789abcdef</Image>
          <RptType>2</RptType>
          <Rpts>255</Rpts>
          <SyncDel>0.001</SyncDel>
          <IntOsc>1000</IntOsc>
          <ImgDelay>2</ImgDelay>
          <ClkDiv>0</ClkDiv>
        </SeqEntry>
      </ArrayOfSeqEntry>
      <SequenceTermination>258</SequenceTermination>
      <SequenceTerminationIndex>3</SequenceTerminationIndex>
    </SequenceTable>)" + kImages + R"(
  </)" + v.group + R"(>
  <)" + v.function + R"( Name="flat">
    <Modified>5</Modified>
    <ArrayOfCompensationPointSpecification Size="2">
      <CompensationPointSpecification>
        <Freq>50000000.000</Freq>
        <Ampl>80.000</Ampl>
        <Phase>10.000</Phase>
        <SyncDig>0x7</SyncDig>
        <SyncAnlg>0.5000</SyncAnlg>
      </CompensationPointSpecification>
      <CompensationPointSpecification>
        <Freq>150000000.000</Freq>
        <Ampl>70.000</Ampl>
        <Phase>20.000</Phase>
        <SyncDig>1</SyncDig>
        <SyncAnlg>0.0000</SyncAnlg>
      </CompensationPointSpecification>
    </ArrayOfCompensationPointSpecification>
  </)" + v.function + R"(>
  <ToneBuffer Name="tones">
    <ArrayOfTBEntry Size="2">
      <TBEntry>)" + Fap(1, "1000000.000", "10.000", "0.000") + Fap(2, "2000000.000", "20.000", "0.000") +
                       Fap(3, "3000000.000", "30.000", "0.000") + Fap(4, "4000000.000", "40.000", "45.000") + R"(</TBEntry>
      <TBEntry>)" + Fap(4, "9000000.000", "90.000", "9.000") + R"(</TBEntry>
    </ArrayOfTBEntry>
  </ToneBuffer>)";
    // Must agree with the count element chosen above: the section is present exactly when it was
    // counted. Its image reuses UUID B, which the "empty" image of the group also carries.
    if (*v.freeCount != '\0') {
        text += std::string(R"(
  <FreeImages>
    <Image Name="loose">
      <ImageUUID>)") + kUuidB + R"(</ImageUUID>
      <NumChannels>4</NumChannels>
      <Description>free</Description>
      <IntOsc>1000.0000000</IntOsc>
      <ClkDiv>7</ClkDiv>
      <ArrayOfImgPoints Size="1">
        <ImgPoint>)" + Fap(1, "1.000", "1.000", "1.000") + Fap(2, "2.000", "2.000", "2.000") +
                Fap(3, "3.000", "3.000", "3.000") + Fap(4, "4.000", "4.000", "4.000") + R"(
          <SyncDig>5</SyncDig><SyncAnlg1>0.1</SyncAnlg1><SyncAnlg2>0.2</SyncAnlg2>
        </ImgPoint>
      </ArrayOfImgPoints>
    </Image>
  </FreeImages>)";
    }
    return text + "\n</ImageProject>\n";
}

// A frequency converts to a number of megahertz, so 100000000.000 in the file is compared as
// 100.0.
double Mhz(const FAP& f) {
    return static_cast<double>(f.freq);
}

// Compares with EXPECT_DOUBLE_EQ, which allows a few units in the last place, because scaling
// hertz to megahertz may round: 1000000.500 in the file has to match 1.0000005.
void ExpectFap(const FAP& f, double mhz, double percent, double degrees) {
    EXPECT_DOUBLE_EQ(Mhz(f), mhz);
    EXPECT_DOUBLE_EQ(static_cast<double>(f.ampl), percent);
    EXPECT_DOUBLE_EQ(static_cast<double>(f.phase), degrees);
}

// Steps to entry i and casts it to the image entry type. The index must be below s.size() and the
// entry must really be an ImageSequenceEntry, since the result is dereferenced. The returned
// reference belongs to the sequence, so the project has to outlive it.
const ImageSequenceEntry& ImageEntry(const ImageSequence& s, int i) {
    auto it = s.cbegin();
    std::advance(it, i);
    const auto* e = dynamic_cast<const ImageSequenceEntry*>(it->get());
    EXPECT_NE(e, nullptr);
    return *e;
}

// Joins the file helpers of ProjectFolder with a Version parameter, so the same field checks run
// once for each version in the instantiation below.
class ProjectReaderV2 : public projtest::ProjectFolder,
                        public ::testing::WithParamInterface<Version> {};

TEST_P(ProjectReaderV2, HandWrittenFileFieldByField) {
    const Version& v = GetParam();
    ImageProject project;
    // Put in before loading so that the later check for exactly one tone buffer fails if Load
    // appends to old content.
    project.ToneBuffers().push_back(ToneBuffer("left over"));
    ASSERT_TRUE(project.Load(Write("p.xml", ProjectV2(v))));

    // The size is asserted before cbegin() is dereferenced, because an ASSERT leaves the test at
    // once where an EXPECT would go on into an empty list.
    ASSERT_EQ(project.ImageGroups().size(), 1u);
    const ImageGroup& g = *project.ImageGroups().cbegin();
    EXPECT_EQ(g.Name(), "Scan");
    EXPECT_EQ(g.GetCreatedTime(), 1000);
    EXPECT_EQ(g.Author(), "Ada");
    EXPECT_EQ(g.Company(), "Works & Co");
    // Text made of blanks alone is kept as it stands and is not taken for an empty element.
    EXPECT_EQ(g.Revision(), "   ");
    EXPECT_EQ(g.Description(), "");

    ASSERT_EQ(g.Size(), 2u);
    const Image& first = g[0];
    EXPECT_EQ(first.Name(), "first");
    EXPECT_EQ(first.Description(), "two points");
    EXPECT_EQ(static_cast<double>(first.GetIntOsc()), 250000.0);
    EXPECT_EQ(first.GetClkDiv(), 3);
    ASSERT_EQ(first.Size(), 2u);
    const ImagePoint& p0 = first[0];
    ExpectFap(p0.GetFAP(1), 100.0, 100.0, 370.0);  // amplitude held at 100 %, phase unwrapped
    ExpectFap(p0.GetFAP(2), 1.0000005, 20.0, 0.0);
    ExpectFap(p0.GetFAP(3), 0.0, 0.0, -10.0);
    ExpectFap(p0.GetFAP(4), 2.0, 40.0, 90.0);
    // The file says 0x10, so the digital value is read with its base prefix. The second point's -1
    // is accepted too and becomes the unsigned value with all 32 bits set.
    EXPECT_EQ(p0.GetSyncDig(), 16u);
    EXPECT_EQ(p0.GetSyncAnlg(0), 1.5f);  // the point constructor stores it as given
    EXPECT_EQ(p0.GetSyncAnlg(1), 0.25f);
    const ImagePoint& p1 = first[1];
    ExpectFap(p1.GetFAP(1), 5.0, 10.0, 1.0);
    // The second point has elements for channels 1 and 4 only, and the two channels it leaves out
    // must read as zero instead of repeating the first point's values.
    ExpectFap(p1.GetFAP(2), 0.0, 0.0, 0.0);
    ExpectFap(p1.GetFAP(3), 0.0, 0.0, 0.0);
    ExpectFap(p1.GetFAP(4), 6.0, 11.0, 2.0);
    EXPECT_EQ(p1.GetSyncDig(), 0xFFFFFFFFu);
    EXPECT_EQ(g[1].Name(), "empty");
    EXPECT_EQ(g[1].Size(), 0u);
    EXPECT_EQ(g[1].Description(), "");

    // The loaded images have UUIDs of their own; the entries follow them.
    std::array<std::uint8_t, 16> a{};
    // Turns the file's UUID into bytes so that it can be compared with the loaded image's own.
    ASSERT_TRUE(StringToUuid(kUuidA, a));
    EXPECT_NE(first.GetUUID(), a);
    const ImageSequence& s = g.GetSequence();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s.GetTerminationAction(), 2);  // 258 keeps its low 8 bits
    EXPECT_EQ(s.GetTerminationValue(), 3);
    // Index 3 is stored as a plain value, and no target entry is attached for it.
    EXPECT_EQ(s.GetTerminationTarget(), nullptr);
    const ImageSequenceEntry& e0 = ImageEntry(s, 0);
    EXPECT_EQ(e0.GetUUID(), first.GetUUID());
    EXPECT_EQ(e0.GetRptType(), 1);
    EXPECT_EQ(e0.GetRepeats(), 4);
    // Exact comparison works here because 0.0000025 and 2.5e-6 are the same decimal number and
    // give the same nearest double. The delay is counted in seconds.
    EXPECT_EQ(e0.GetSyncDelay().count(), 2.5e-6);
    EXPECT_EQ(e0.GetImgDelay().count(), 0.5);
    EXPECT_EQ(static_cast<double>(e0.GetIntOsc()), 50000.0);
    EXPECT_EQ(e0.GetClkDiv(), 1);
    const ImageSequenceEntry& e1 = ImageEntry(s, 1);
    EXPECT_EQ(e1.GetUUID(), first.GetUUID());  // the UUID text's case does not matter
    EXPECT_EQ(e1.GetClkDiv(), 2);
    EXPECT_EQ(static_cast<double>(e1.GetIntOsc()), 1000.0);  // not used with a divide above 1
    const ImageSequenceEntry& e2 = ImageEntry(s, 2);
    EXPECT_EQ(UuidToString(e2.GetUUID()), "01234567-89ab-cdef-0123-456789abcdef");  // no image
    EXPECT_EQ(e2.GetRptType(), 2);
    EXPECT_EQ(e2.GetRepeats(), 255);
    // The file gives this entry a clock divide of 0, which is read as 1.
    EXPECT_EQ(e2.GetClkDiv(), 1);
    EXPECT_EQ(e2.GetImgDelay().count(), 2.0);

    ASSERT_EQ(project.CompensationFunctions().size(), 1u);
    const CompensationFunction& f = *project.CompensationFunctions().cbegin();
    EXPECT_EQ(f.Name(), "flat");
    ASSERT_EQ(f.size(), 2u);
    const CompensationPointSpecification& spec = *f.cbegin();
    EXPECT_EQ(static_cast<double>(spec.GetFrequency()), 50.0);
    EXPECT_EQ(static_cast<double>(spec.GetPoint().GetAmplitude()), 80.0);
    EXPECT_EQ(static_cast<double>(spec.GetPoint().GetPhase()), 10.0);
    EXPECT_EQ(spec.GetPoint().GetSyncDig(), 7u);
    EXPECT_EQ(spec.GetPoint().GetSyncAnlg(), 0.5);
    // The file has no element for the style, so this is the value a loaded function starts with.
    EXPECT_EQ(f.GetStyle(CompensationFeature::PHASE), CompensationFunction::LINEXTEND);

    ASSERT_EQ(project.ToneBuffers().size(), 1u);  // the project was cleared first
    const ToneBuffer& t = *project.ToneBuffers().cbegin();
    EXPECT_EQ(t.Name(), "tones");
    ExpectFap(t[0].GetFAP(1), 1.0, 10.0, 0.0);
    ExpectFap(t[0].GetFAP(4), 4.0, 40.0, 45.0);
    // The second tone names channel 4 alone, so its channel 1 is zero. Tone 2 lies past the two
    // the file lists and must equal a default point.
    ExpectFap(t[1].GetFAP(1), 0.0, 0.0, 0.0);
    ExpectFap(t[1].GetFAP(4), 9.0, 90.0, 9.0);
    EXPECT_EQ(t[2], ImagePoint());

    const ImageGroup& free = project.FreeImages();
    // The name is fixed and is expected even for v2.0, whose file has no free images section.
    EXPECT_EQ(free.Name(), "Free Images");
    if (*v.freeCount == '\0') {
        EXPECT_EQ(free.Size(), 0u);
    } else {
        ASSERT_EQ(free.Size(), 1u);
        EXPECT_EQ(free[0].Name(), "loose");
        EXPECT_EQ(free[0].GetClkDiv(), 7);
        EXPECT_EQ(free[0][0].GetSyncDig(), 5u);
        EXPECT_EQ(free[0][0].GetSyncAnlg(1), 0.2f);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, ProjectReaderV2, ::testing::Values(k22, k21, k20, k25),
                         [](const auto& info) {
                             // Test names may not contain a dot, so the lambda skips "v2." and
                             // appends the rest: "v2.1" becomes "v2_1".
                             return std::string("v2_") + std::string(info.param.text + 3);
                         });

// Fixture for the tests that need files but run for no particular version.
class ProjectReader : public projtest::ProjectFolder {};

// Two images carrying the same UUID in the file: the entries naming it play the first of them.
TEST_F(ProjectReader, EntriesOfAUuidFollowItsFirstImage) {
    std::string text = ProjectV2(k22);
    // The opening tag is part of the search text, and find returns the first match. That is the
    // "empty" image in the group; the free image with the same UUID comes later and stays as it
    // is.
    const std::string from = std::string("<ImageUUID>") + kUuidB;
    text.replace(text.find(from), from.size(), std::string("<ImageUUID>") + kUuidA);
    ImageProject project;
    ASSERT_TRUE(project.Load(Write("p.xml", text)));
    const ImageGroup& g = *project.ImageGroups().cbegin();
    ASSERT_EQ(g.Size(), 2u);
    // Both images carry UUID A in the file, yet each gets its own on loading. The entries must
    // therefore be tied to one of them, the earlier.
    EXPECT_NE(g[0].GetUUID(), g[1].GetUUID());
    EXPECT_EQ(ImageEntry(g.GetSequence(), 0).GetUUID(), g[0].GetUUID());
    EXPECT_EQ(ImageEntry(g.GetSequence(), 1).GetUUID(), g[0].GetUUID());
}

TEST_F(ProjectReader, GzipAndNegativeTimes) {
    ImageProject project;
    // The same document as in the field test, but compressed, goes through the same Load call.
    ASSERT_TRUE(project.Load(WriteGzip("p.gz", ProjectV2(k22))));
    // Modified -2 in the file is a time before 1970 (loading then stamps the group again).
    ASSERT_EQ(project.ImageGroups().size(), 1u);
    EXPECT_EQ(project.ImageGroups().cbegin()->Size(), 2u);

    // A small 2.2 document with one group, zero counts for the other sections and no XML
    // declaration. Author is written as an empty element and Company as an open and close pair,
    // two forms of the same empty text.
    const std::string created = std::string(R"(<ImageProject version="v2.2">
<ImageGroupCount Count="1"/><CompensationFunctionCount Count="0"/><ToneBufferCount Count="0"/>
<FreeImageCount Count="0"/><ImageGroup Name="g"><Created>-2</Created><Modified>0</Modified>
<Author/><Company></Company><Revision>1</Revision><Description>x</Description>
<SequenceTable><ArrayOfSeqEntry Size="0"/><SequenceTermination>0</SequenceTermination>
<SequenceTerminationIndex>0</SequenceTerminationIndex></SequenceTable>
<ImageTable Count="0"/></ImageGroup></ImageProject>)");
    // Reuses the project that already holds the gzip file's content, so cbegin() below reaches the
    // new group only because loading clears the old one.
    ASSERT_TRUE(project.Load(Write("t.xml", created)));
    EXPECT_EQ(project.ImageGroups().cbegin()->GetCreatedTime(), -2);
    EXPECT_EQ(project.ImageGroups().cbegin()->Author(), "");
}

// The first layout: Channel0 on DAC0, Channel1 digital, Channel2 without sync; two images share
// a name and a sequence entry names no image.
std::string FirstLayout(const std::string& format, const std::string& channels,
                        const std::string& intOsc = "10") {
    // Values are stored per channel here, so point i of the image is put together from point i of
    // Channel0, Channel1 and Channel2. The three channels therefore have two points each, matching
    // the point count given below.
    const std::string scan =
        OldChannel(0, "DAC0",
                   OldPoint("2048", "1073741824", "1023", "16383") +
                       OldPoint("4096", "0", "0", "0")) +
        OldChannel(1, "Digital", OldPoint("2048", "0", "511", "0") + OldPoint("7", "0", "0", "0")) +
        OldChannel(2, "NoSync",
                   OldPoint("99", "2147483647", "0", "0") + OldPoint("99", "0", "0", "0"));
    const std::string other = OldChannel(0, "DAC1", OldPoint("2048", "0", "0", "0"));
    // Four entries in order: one for "scan", one whose name matches no image, and two for "twin".
    // The repeat counts 255, 3 and -4 differ so that the kept entries can be told apart and their
    // repeat types checked.
    std::string entries = OldEntry("scan", "255", intOsc) + OldEntry("nothing", "1") +
                          OldEntry("twin", "3") + OldEntry("twin", "-4");
    // The channels argument reaches only the first image, which lets a caller state a count of its
    // own. The second and third images share the name "twin", and the third has no points.
    return OldFile(format, entries, 3,
                   OldImage("scan", channels, "2", scan) + OldImage("twin", "1", "1", other) +
                       OldImage("twin", "1", "0", OldChannel(0, "DAC1", "")));
}

TEST_F(ProjectReader, FirstLayoutFieldByField) {
    ImageProject project;
    ASSERT_TRUE(project.Load(Write("old.xml", FirstLayout("v1.0", "3"))));
    ASSERT_EQ(project.ImageGroups().size(), 1u);
    const ImageGroup& g = *project.ImageGroups().cbegin();
    EXPECT_EQ(g.Name(), "old");
    EXPECT_EQ(g.Author(), "A");
    EXPECT_EQ(g.Description(), "D");

    ASSERT_EQ(g.Size(), 3u);
    const Image& scan = g[0];
    EXPECT_EQ(scan.Description(), "desc scan");
    ASSERT_EQ(scan.Size(), 2u);
    const ImagePoint& p = scan[0];
    // Raw 1073741824 reads as 125 MHz. Channel2 holds 2147483647, one less than twice that, so it
    // lands just under 250 MHz and is compared with a tolerance.
    EXPECT_DOUBLE_EQ(Mhz(p.GetFAP(1)), 125.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(p.GetFAP(1).ampl), 100.0);
    EXPECT_NEAR(static_cast<double>(p.GetFAP(1).phase), 360.0002, 1e-4);
    // Raw amplitude n becomes (n + 0.01) / 10.23 percent, so 511 gives about 49.952. Raw 0 gives
    // 0.000978 and not zero, as checked for the second point, and raw 1023 would give 100.001 but
    // is held at 100.
    EXPECT_NEAR(static_cast<double>(p.GetFAP(2).ampl), (511 + 0.01) / 10.23, 1e-12);
    EXPECT_NEAR(Mhz(p.GetFAP(3)), 250.0, 1e-6);
    ExpectFap(p.GetFAP(4), 0.0, 0.0, 0.0);  // no Channel3
    EXPECT_NEAR(static_cast<double>(scan[1].GetFAP(1).ampl), 0.000978, 1e-6);
    // A DAC value is divided by 4096: 2048 gives 0.5 here and 4096 gives 1.0 for the second point.
    // Channel0 feeds analog output 0 because its sync text is DAC0; the DAC1 text of "twin" feeds
    // output 1.
    EXPECT_EQ(p.GetSyncAnlg(0), 0.5f);
    EXPECT_EQ(p.GetSyncAnlg(1), 0.0f);
    EXPECT_EQ(p.GetSyncDig(), 2048u);  // NoSync on Channel2 left it
    EXPECT_EQ(scan[1].GetSyncAnlg(0), 1.0f);
    EXPECT_EQ(scan[1].GetSyncDig(), 7u);
    EXPECT_EQ(g[1][0].GetSyncAnlg(1), 0.5f);
    EXPECT_EQ(g[2].Size(), 0u);

    const ImageSequence& s = g.GetSequence();
    EXPECT_EQ(s.GetTerminationAction(), 4);
    EXPECT_EQ(s.GetTerminationValue(), 6);
    ASSERT_EQ(s.size(), 3u);  // the entry naming no image is dropped
    const ImageSequenceEntry& e0 = ImageEntry(s, 0);
    EXPECT_EQ(e0.GetUUID(), scan.GetUUID());
    // The repeat types go with the counts: 255 has type 2, 3 has type 1 and -4 has type 0. The
    // count itself is kept as read, even when it is negative.
    EXPECT_EQ(e0.GetRptType(), 2);
    EXPECT_EQ(e0.GetRepeats(), 255);
    // The 10 that FirstLayout puts in the entry comes out as 100000 Hz. A value of 0 is one of the
    // refused cases further down.
    EXPECT_DOUBLE_EQ(static_cast<double>(e0.GetIntOsc()), 100000.0);
    EXPECT_EQ(e0.GetClkDiv(), 2);
    EXPECT_EQ(e0.GetImgDelay().count(), 1.0);
    EXPECT_EQ(e0.GetSyncDelay().count(), 1.0);
    // The image in the group keeps its own clock.
    EXPECT_EQ(static_cast<double>(scan.GetIntOsc()), 100000.0);
    EXPECT_EQ(scan.GetClkDiv(), 1);
    const ImageSequenceEntry& e1 = ImageEntry(s, 1);
    EXPECT_EQ(e1.GetUUID(), g[1].GetUUID());  // the first of the two images named "twin"
    EXPECT_EQ(e1.GetRptType(), 1);
    EXPECT_EQ(ImageEntry(s, 2).GetRptType(), 0);
    EXPECT_EQ(ImageEntry(s, 2).GetRepeats(), -4);
}

// The first layout's times are local times read with daylight saving off, in summer as in
// winter: in a zone one hour east of UTC with summer time, 10:30 is 09:30 UTC all year.
TEST_F(ProjectReader, FirstLayoutTimesAreStandardTimeAllYear) {
    // A POSIX zone rule: one hour ahead of UTC, with summer time from the last Sunday of March to
    // the last Sunday of October. It has to stay in force during the loads, since that is when the
    // local time text is converted.
    const projtest::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // The text puts the day first, so 02/07/2020 is 2 July. If summer time were applied, 10:30 on
    // that day would be 08:30 UTC, 3600 seconds less than expected here.
    struct Case {
        const char* text;
        std::time_t utc;
    };
    // 2020-01-02 09:30:00 and 2020-07-02 09:30:00 UTC.
    for (const Case& c : {Case{"02/01/2020 10:30:00", 1577957400},
                          Case{"02/07/2020 10:30:00", 1593682200}}) {
        ImageProject project;
        ASSERT_TRUE(project.Load(
            Write("t.xml", OldFile("v1.0", "", 0, "", c.text))))
            << c.text;
        EXPECT_EQ(project.ImageGroups().cbegin()->GetCreatedTime(), c.utc) << c.text;
    }
}

// Times are signed 32-bit seconds in both layouts: read with their sign, and written back as read.
TEST_F(ProjectReader, SignedTimesReadAndWrittenBack) {
    // With local time equal to UTC, the date texts below match the second counts directly.
    const projtest::ScopedTimeZone zone("UTC0");
    // The cases sit at the edges of a signed 32-bit count: just before zero, the lowest and
    // highest values, and one second past the highest. That last one is 2147483648, which wraps to
    // -2147483648.
    struct Case {
        const char* text;   // as the first layout holds it, in UTC
        int32_t seconds;    // as the later layouts hold it
    } const cases[] = {
        {"31/12/1969 23:59:59", -1},
        {"31/12/1969 00:00:00", -86400},
        {"13/12/1901 20:45:52", INT32_MIN},
        {"01/01/1970 00:00:00", 0},
        {"19/01/2038 03:14:07", INT32_MAX},
        // Past the 32 bits the time is held as the signed number its low 32 bits make.
        {"19/01/2038 03:14:08", INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string n = std::to_string(c.seconds);
        const std::string later =
            R"(<ImageProject version="v2.2"><ImageGroupCount Count="1"/>)"
            R"(<CompensationFunctionCount Count="0"/><ToneBufferCount Count="0"/>)"
            R"(<FreeImageCount Count="0"/><ImageGroup Name="g"><Created>)" + n +
            "</Created><Modified>" + n + "</Modified>" +
            R"(<Author/><Company></Company><Revision>1</Revision><Description>x</Description>)"
            R"(<SequenceTable><ArrayOfSeqEntry Size="0"/><SequenceTermination>0)"
            R"(</SequenceTermination><SequenceTerminationIndex>0</SequenceTerminationIndex>)"
            R"(</SequenceTable><ImageTable Count="0"/></ImageGroup></ImageProject>)";
        // Holds the same moment in both layouts, so that one loop checks reading, saving and
        // reading again for either form.
        struct Read {
            const char* layout;
            std::string file;
            bool modified;  // the first layout's fixture holds no modified time
        } const reads[] = {{"v2.2", later, true},
                           {"v1.0", OldFile("v1.0", "", 0, "", c.text), false}};
        for (const Read& r : reads) {
            SCOPED_TRACE(r.layout);
            ImageProject project;
            ASSERT_TRUE(project.Load(Write("t.xml", r.file)));
            const ImageGroup& g = *project.ImageGroups().cbegin();
            EXPECT_EQ(g.GetCreatedTime(), c.seconds);
            if (r.modified) {
                EXPECT_EQ(g.GetModifiedTime(), c.seconds);
            }

            // The saved text is searched directly, so a number written wrongly is caught even if
            // the reader would turn it back into the right one. Both layouts are saved with the
            // time as a number of seconds.
            ASSERT_TRUE(project.Save(Path("back.xml")));
            std::ifstream in(Path("back.xml"));
            const std::string back((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            EXPECT_NE(back.find("<Created>" + n + "</Created>"), std::string::npos);
            if (r.modified) {
                EXPECT_NE(back.find("<Modified>" + n + "</Modified>"), std::string::npos);
            }
            // A fresh project is used, so the time can only come from the saved file.
            ImageProject again;
            ASSERT_TRUE(again.Load(Path("back.xml")));
            EXPECT_EQ(again.ImageGroups().cbegin()->GetCreatedTime(), c.seconds);
        }
    }
}

TEST_F(ProjectReader, TerminationTextsOfTheFirstLayout) {
    // Pairs a termination text with the action number it must give. The later layouts store such a
    // number directly.
    struct Case {
        const char* text;
        int action;
    };
    for (const Case& c : {Case{"Stop", 2}, Case{"RepeatAll", 4}, Case{"Index", 5}}) {
        std::string file = FirstLayout("v1.0", "3");
        // The closing tag is part of the match, so only the text of the termination element is
        // exchanged. The termination value 6 stands in its own element and must stay the same for
        // the three texts.
        const std::string from = "RepeatAll</SequenceTermination>";
        file.replace(file.find(from), from.size(), std::string(c.text) + "</SequenceTermination>");
        ImageProject project;
        ASSERT_TRUE(project.Load(Write("t.xml", file))) << c.text;
        EXPECT_EQ(project.ImageGroups().cbegin()->GetSequence().GetTerminationAction(), c.action);
        EXPECT_EQ(project.ImageGroups().cbegin()->GetSequence().GetTerminationValue(), 6);
    }
}

TEST_F(ProjectReader, SaveThenLoadGivesTheSameProject) {
    ImageProject project;
    // The name is saved as an XML attribute, where a parser turns a plain tab or newline into a
    // space. It comes back unchanged only if the writer escapes these characters, along with the
    // markup signs and quotes.
    ImageGroup group("G\tname\nwith <markup> & \"quotes\"", 12345, 0);
    group.Author() = "  spaced  ";
    group.Company() = "";
    // Whitespace alone must survive, including a carriage return, which XML readers turn into a
    // newline unless it is written as a character reference.
    group.Revision() = " \t\r\n ";
    // Mixes UTF-8 characters of two and four bytes with a CR LF pair and with "]]>", a sequence
    // that XML does not allow unescaped in text.
    group.Description() = "caf\xC3\xA9 \xF0\x9D\x84\x9E line\r\nnext]]>";
    // The digital value has its highest bit set, so a writer or reader that goes through a signed
    // number would show up here.
    Image a(3, ImagePoint(FAP(10.125, 20.5, 30.25), FAP(1, 2, 3), FAP(4, 5, 6), FAP(7, 8, 9), 0.5f,
                          0.75f, 0x80000001u),
            "a");
    // The oscillator is set before the entry ea is built from this image, because the loaded entry
    // is expected to have the same 123456.7 Hz.
    a.SetIntOsc(kHz(123.4567));
    a.Description() = "";
    // A clock divide of 4 makes the oscillator irrelevant for the entry built from b, which is
    // expected to read back as 1000 Hz.
    Image b(1, ImagePoint(), 4, "b");
    auto ea = std::make_shared<ImageSequenceEntry>(a, 1, 10);
    ea->GetSyncDelay() = Duration(1.5e-6);
    ea->GetImgDelay() = Duration(0.25);
    auto eb = std::make_shared<ImageSequenceEntry>(b, 0, 2);
    group.AddImage(a);
    group.AddImage(b);
    group.GetSequence().push_back(ea);
    group.GetSequence().push_back(eb);
    group.GetSequence().OnTermination(5, 1);
    project.ImageGroups().push_back(group);
    // A second group makes the order of groups visible: it must be the last one after loading.
    project.ImageGroups().push_back(ImageGroup("second", 1, 1));
    CompensationFunction f;
    f.Name() = "comp";
    f.push_back(CompensationPointSpecification(CompensationPoint(12.5, 45.0, 0xFFFFFFFFu, 0.25),
                                               MHz(75.5)));
    project.CompensationFunctions().push_back(f);
    ToneBuffer tones(ImagePoint(FAP(3.5, 4.5, 5.5)), "tones");
    // One tone differs from the fill value, so the comparison of whole buffers also notices a
    // shifted or missing tone.
    tones[17] = ImagePoint(FAP(6, 7, 8));
    project.ToneBuffers().push_back(tones);
    project.FreeImages().AddImage(Image(2, ImagePoint(FAP(1, 1, 1)), "free"));

    // Runs the same round trip under two file name endings, with a new project for each load.
    for (const char* name : {"round.xml", "round.proj"}) {
        ASSERT_TRUE(project.Save(Path(name))) << name;
        ImageProject loaded;
        ASSERT_TRUE(loaded.Load(Path(name))) << name;

        ASSERT_EQ(loaded.ImageGroups().size(), 2u);
        const ImageGroup& g = *loaded.ImageGroups().cbegin();
        EXPECT_EQ(g.Name(), group.Name());
        EXPECT_EQ(g.GetCreatedTime(), 12345);
        EXPECT_EQ(g.Author(), group.Author());
        EXPECT_EQ(g.Company(), "");
        EXPECT_EQ(g.Revision(), group.Revision());
        EXPECT_EQ(g.Description(), group.Description());
        ASSERT_EQ(g.Size(), 2u);
        EXPECT_EQ(g[0].Name(), "a");
        EXPECT_EQ(g[0].Description(), "");
        EXPECT_DOUBLE_EQ(static_cast<double>(g[0].GetIntOsc()), 123456.7);
        ASSERT_EQ(g[0].Size(), 3u);
        EXPECT_TRUE(g[0][2] == a[2]);
        EXPECT_EQ(g[0][2].GetSyncDig(), 0x80000001u);
        EXPECT_EQ(g[0][2].GetSyncAnlg(1), 0.75f);
        EXPECT_EQ(g[1].GetClkDiv(), 4);
        // Loading gives images new UUIDs even when the file was saved from this same program. The
        // entry checks below therefore use g[0] and g[1], not a and b.
        EXPECT_NE(g[0].GetUUID(), a.GetUUID());

        const ImageSequence& s = g.GetSequence();
        ASSERT_EQ(s.size(), 2u);
        EXPECT_EQ(s.GetTerminationAction(), 5);
        EXPECT_EQ(s.GetTerminationValue(), 1);
        const ImageSequenceEntry& la = ImageEntry(s, 0);
        EXPECT_EQ(la.GetUUID(), g[0].GetUUID());
        EXPECT_EQ(la.GetRepeats(), 10);
        EXPECT_EQ(la.GetRptType(), 1);
        EXPECT_DOUBLE_EQ(la.GetSyncDelay().count(), 1.5e-6);
        EXPECT_DOUBLE_EQ(la.GetImgDelay().count(), 0.25);
        EXPECT_DOUBLE_EQ(static_cast<double>(la.GetIntOsc()), 123456.7);
        const ImageSequenceEntry& lb = ImageEntry(s, 1);
        EXPECT_EQ(lb.GetUUID(), g[1].GetUUID());
        EXPECT_EQ(lb.GetClkDiv(), 4);
        EXPECT_EQ(static_cast<double>(lb.GetIntOsc()), 1000.0);

        const CompensationFunction& lf = *loaded.CompensationFunctions().cbegin();
        EXPECT_EQ(lf.Name(), "comp");
        ASSERT_EQ(lf.size(), 1u);
        EXPECT_TRUE(*lf.cbegin() == *f.cbegin());
        EXPECT_TRUE(*loaded.ToneBuffers().cbegin() == tones);
        ASSERT_EQ(loaded.FreeImages().Size(), 1u);
        EXPECT_EQ(loaded.FreeImages()[0].Size(), 2u);
        EXPECT_EQ(std::prev(loaded.ImageGroups().cend())->Name(), "second");
    }
}

TEST_F(ProjectReader, RefusedFilesGiveFalse) {
    const std::string good = ProjectV2(k22);
    // Returns a copy of the good text with the first match exchanged, so the cases do not affect
    // one another. A search text that is absent is reported at once, which keeps a case from
    // testing an unchanged file.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    struct Case {
        const char* what;
        std::string text;
    };
    // Where something is put in front of the root, substr(39) first cuts off the 38 characters of
    // the XML declaration and its newline. A declaration is legal only at the very start, so
    // leaving it in would get the file refused for another reason. The numeric cases step just
    // outside a limit: 257 tones where 256 are allowed, or 4294967296, which is 2 to the power 32,
    // as a time.
    const Case cases[] = {
        {"empty file", ""},
        {"not XML", "hello"},
        {"truncated", good.substr(0, good.size() / 2)},
        {"another root", "<Project version=\"v2.2\"/>"},
        {"root without version", "<ImageProject Version=\"v2.2\"/>"},
        {"version without its letter", replaced("\"v2.2\"", "\"2.2\"")},
        {"version 3", replaced("\"v2.2\"", "\"v3.0\"")},
        {"version 0", replaced("\"v2.2\"", "\"v0.9\"")},
        {"version without minor", replaced("\"v2.2\"", "\"v2\"")},
        {"major that overflows", replaced("\"v2.2\"", "\"v99999999999.2\"")},
        {"minor that overflows", replaced("\"v2.2\"", "\"v2.99999999999\"")},
        {"document type", "<!DOCTYPE ImageProject [<!ENTITY e \"x\">]>\n" + good.substr(39)},
        {"processing instruction named as the root",
         "<?ImageProject version=\"v2.2\"?>" + good.substr(39)},
        {"comment in the body", replaced("<ToneBufferCount", "<!-- c --><ToneBufferCount")},
        {"unknown element in the body", replaced("<ToneBufferCount", "<X/><ToneBufferCount")},
        {"missing count", replaced("<ToneBufferCount Count=\"1\"/>", "")},
        {"count not a number", replaced("<ToneBufferCount Count=\"1\"/>",
                                        "<ToneBufferCount Count=\"one\"/>")},
        {"bad UUID text", replaced(std::string("<Image>") + kUuidA, "<Image>not-a-uuid")},
        {"UUID without dashes",
         replaced(std::string("<ImageUUID>") + kUuidA,
                  "<ImageUUID>00112233445566778899aabbccddeeff")},
        {"channel 0", replaced("<FAP Ch=\"2\"", "<FAP Ch=\"0\"")},
        {"channel 5", replaced("<FAP Ch=\"2\"", "<FAP Ch=\"5\"")},
        {"channels 4, 1, 2, 3", replaced(Fap(1, "100000000.000", "150.000", "370.000"),
                                         Fap(4, "1.000", "1.000", "1.000"))},
        {"more than 256 tones", replaced("<ArrayOfTBEntry Size=\"2\"", "<ArrayOfTBEntry Size=\"257\"")},
        {"2^31 points", replaced("<ArrayOfImgPoints Size=\"2\"",
                                 "<ArrayOfImgPoints Size=\"2147483647\"")},
        {"created that overflows", replaced("<Created>1000", "<Created>4294967296")},
        {"real that overflows", replaced("<IntOsc>250000.0000000", "<IntOsc>1e999")},
        {"entity reference", replaced("Works &amp; Co", "Works &ext; Co")},
        {"first layout, other format", FirstLayout("v1.1", "3")},
        {"first layout, oscillator 0", FirstLayout("v1.0", "3", "0")},
    };
    // The changes above are what the loads refuse: the file without them loads.
    ASSERT_TRUE(ImageProject().Load(Write("good.xml", good.substr(39))));
    for (const Case& c : cases) {
        ImageProject project;
        // Starts as true so that a Load that throws before assigning fails the second check as
        // well as the first.
        bool loaded = true;
        EXPECT_NO_THROW(loaded = project.Load(Write("bad.xml", c.text))) << c.what;
        EXPECT_FALSE(loaded) << c.what;
    }
    ImageProject project;
    EXPECT_FALSE(project.Load(Path("missing.xml")));
}

// Each refused file differs from a loadable one only in what its case names.
TEST_F(ProjectReader, FirstLayoutRefusalsBesideTheirLoadableTwins) {
    const std::string point = OldPoint("1", "1", "1", "1");
    std::string fourChannels;
    // Four channels with points still load. The refused twin adds a fifth channel and raises the
    // stated count to match, so the mismatch of the two numbers cannot be the reason.
    for (int c = 0; c < 4; ++c) fourChannels += OldChannel(c, "Digital", point);
    const std::string empty = OldChannel(0, "NoSync", "");
    std::string emptyElement = empty;
    // The 35 is the length of the opening and closing tags together, so the pair is replaced by a
    // single empty element and the rest of the text is untouched.
    emptyElement.replace(emptyElement.find("<ArrayOfImgPoint></ArrayOfImgPoint>"), 35,
                         "<ArrayOfImgPoint/>");
    const std::string entry = OldEntry("i", "1");
    struct Case {
        const char* what;
        std::string loadable;
        std::string refused;
    };
    // The last pair has no channels at all, so the images consist of default points: 300 are
    // accepted and 300000 are not.
    const Case cases[] = {
        {"five channels", OldFile("v1.0", entry, 1, OldImage("i", "4", "1", fourChannels)),
         OldFile("v1.0", entry, 1,
                 OldImage("i", "5", "1", fourChannels + OldChannel(4, "Digital", point)))},
        {"empty-element array of points", OldFile("v1.0", entry, 1, OldImage("i", "1", "0", empty)),
         OldFile("v1.0", entry, 1, OldImage("i", "1", "0", emptyElement))},
        {"empty-element array of entries", OldFile("v1.0", "", 1, OldImage("i", "1", "0", empty)),
         [&] {
             // The lambda is called on the spot, which lets the refused text be built by a
             // replacement inside the initialiser. Its 35 is again the length of the tag pair
             // being replaced.
             std::string text = OldFile("v1.0", "", 1, OldImage("i", "1", "0", empty));
             text.replace(text.find("<ArrayOfSeqEntry></ArrayOfSeqEntry>"), 35,
                          "<ArrayOfSeqEntry/>");
             return text;
         }()},
        {"more default points than a file may name",
         OldFile("v1.0", entry, 1, OldImage("i", "0", "300", "")),
         OldFile("v1.0", entry, 1, OldImage("i", "0", "300000", ""))},
    };
    for (const Case& c : cases) {
        // The loadable twin runs first. If it fails, the refusal below it says nothing about the
        // named difference.
        EXPECT_TRUE(ImageProject().Load(Write("good.xml", c.loadable))) << c.what;
        bool loaded = true;
        EXPECT_NO_THROW(loaded = ImageProject().Load(Write("bad.xml", c.refused))) << c.what;
        EXPECT_FALSE(loaded) << c.what;
    }
}

// Channels that carry no point: five of them when there are no points; none, with NumPoints
// default points.
TEST_F(ProjectReader, FirstLayoutChannelsWithoutPoints) {
    // Five channels were refused in the test above when they had points. Without points the same
    // number is accepted.
    std::string five;
    for (int c = 0; c < 5; ++c) five += OldChannel(c, "Digital", "");
    struct Case {
        const char* channels;
        const char* points;
        std::string body;
        std::size_t size;
    };
    // With no channel elements the point count alone sets the image's size, so "3" gives three
    // default points. A channel count of -1 is treated like 0.
    for (const Case& c : {Case{"5", "0", five, 0}, Case{"0", "3", "", 3}, Case{"-1", "2", "", 2}}) {
        ImageProject project;
        ASSERT_TRUE(project.Load(Write("p.xml", OldFile("v1.0", OldEntry("i", "1"), 1,
                                                         OldImage("i", c.channels, c.points,
                                                                  c.body)))))
            << c.channels;
        const ImageGroup& g = *project.ImageGroups().cbegin();
        ASSERT_EQ(g.Size(), 1u);
        ASSERT_EQ(g[0].Size(), c.size);
        for (std::size_t i = 0; i < c.size; ++i) EXPECT_TRUE(g[0][i] == ImagePoint());
        // The entry still finds its image by name, even when that image has no points.
        ASSERT_EQ(g.GetSequence().size(), 1u);
        EXPECT_EQ(ImageEntry(g.GetSequence(), 0).GetUUID(), g[0].GetUUID());
    }
}

TEST_F(ProjectReader, WhatAFailedLoadKeeps) {
    ImageProject project;
    project.ToneBuffers().push_back(ToneBuffer("kept"));
    EXPECT_FALSE(project.Load(Path("missing.xml")));
    EXPECT_EQ(project.ToneBuffers().size(), 1u);  // a file that cannot be opened changes nothing

    // The group and the function are complete; the tone buffer breaks.
    std::string text = ProjectV2(k22);
    // Changes the channel of the second tone from 4 to 7, replacing exactly the 11 characters of
    // the element's start. The frequency in the search text singles out this tone, as no other
    // element has it.
    text.replace(text.find("<FAP Ch=\"4\" Freq=\"9000000.000\""), 11, "<FAP Ch=\"7\"");
    EXPECT_FALSE(project.Load(Write("p.xml", text)));
    EXPECT_EQ(project.ImageGroups().size(), 1u);
    EXPECT_EQ(project.CompensationFunctions().size(), 1u);
    // The earlier buffer "kept" is gone because the file could be opened and the project was
    // cleared. The broken buffer is not added either, although its first tone was complete.
    EXPECT_EQ(project.ToneBuffers().size(), 0u);
}

// Reals read the same whichever path parses them: plain decimals and the C library's other forms.
TEST(ParseXmlDouble, EveryFormReadsAsTheCLibraryReadsIt) {
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    // Reading stops at the first character that doesn't belong to the number, so "5abc" gives 5,
    // but text without any leading number fails. The two range errors differ: 1e999 is refused as
    // too large, while 1e-999 is accepted and becomes 0. The word "inf" is accepted as infinity.
    const Case cases[] = {
        {"100000000.000", true, 100000000.0}, {"-0.2500", true, -0.25},
        {"0.1", true, 0.1},                   {"1.5e3", true, 1500.0},
        {"5abc", true, 5.0},                  {"0x10", true, 16.0},
        {"-0x1p1", true, -2.0},               {" 7", true, 7.0},
        {"+3", true, 3.0},                    {".5", true, 0.5},
        {"1e-999", true, 0.0},                {"inf", true, HUGE_VAL},
        {"1e999", false, 0.0},                {"-1e999", false, 0.0},
        {"abc", false, 0.0},                  {"", false, 0.0},
        {"-", false, 0.0},
    };
    for (const Case& c : cases) {
        // None of the expected values is -42, so a parser that reports success without storing a
        // result is caught. After a failure the value is not checked.
        double v = -42.0;
        EXPECT_EQ(detail::ParseXmlDouble(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST_F(ProjectReader, InputIsBounded) {
    const std::string path = Write("p.xml", ProjectV2(k22));
    {
        // Without a second argument the whole document is walked, which gives well over 100 nodes.
        // The inner block closes this reader before the file is opened again.
        detail::XmlPullReader reader(path);
        int nodes = 0;
        while (reader.Next()) ++nodes;
        EXPECT_GT(nodes, 100);
    }
    // The same file with a bound of 64 must end after fewer than ten nodes: Next returns false
    // once the bound is used up, so the loop stops early instead of running on.
    detail::XmlPullReader bounded(path, 64);
    int nodes = 0;
    while (bounded.Next()) ++nodes;
    EXPECT_LT(nodes, 10);
}

}  // namespace
