// The reader of the first project layout (version 1.0): image files only, points stored per
// channel as the synthesiser's integer words, sequence entries naming images by name.
#include <time.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "data/ProjectFile.h"
#include "data/XmlPullReader.h"
#include "nyx/data/ImageProject.h"
#include "nyx/data/ImageSequenceEntry.h"

namespace Nyx {
namespace detail {

namespace {

/// One sequence entry as the first layout holds it, kept until the images of its group are
/// known.
struct VellSeqEntry {
    std::string Name;
    std::int32_t Rpts = 0;
    /// 100 ns units.
    std::int32_t SyncDelInt = 0;
    /// The oscillator runs at 1000 / IntOscInt kHz.
    std::int32_t IntOscInt = 0;
    /// 100 us units.
    std::int32_t ImgDelayInt = 0;
    std::int32_t ClkDiv = 0;
};

enum class SyncTarget { None, Digital, Analogue0, Analogue1 };

SyncTarget SyncTargetOf(const std::string& text) {
    if (text == "NoSync") return SyncTarget::None;
    if (text == "DAC0") return SyncTarget::Analogue0;
    if (text == "DAC1") return SyncTarget::Analogue1;
    return SyncTarget::Digital;
}

// Local time "%d/%m/%Y %H:%M:%S"; fields the text does not give stay 0. Daylight saving is
// taken as off whatever the date, as these files have always been read: a summer time is read
// as the zone's standard time.
std::time_t LocalTimeOf(const std::string& text) {
    std::tm tm{};
    (void)strptime(text.c_str(), "%d/%m/%Y %H:%M:%S", &tm);
    tm.tm_isdst = 0;
    // -1 is also the last second of 1969: only a weekday left unset tells a failure.
    tm.tm_wday = -1;
    const std::time_t t = std::mktime(&tm);
    if (tm.tm_wday == -1) return 0;
    return FileTime(static_cast<std::int32_t>(static_cast<std::uint32_t>(t)));
}

class FirstLayoutReader {
  public:
    FirstLayoutReader(XmlPullReader& reader, ImageProject& project, ProjectTally& tally)
        : r_(reader), project_(project), tally_(tally) {}

    bool Read() {
        int files = 0;
        std::string format;
        if (!r_.ReadElementInt("ImageFileCount", files, 10) ||
            !r_.ReadElementText("ImageProjectFormat", format) || format != "v1.0" ||
            !tally_.Objects(files)) {
            return false;
        }
        for (int i = 0; i < files; ++i) {
            if (!ReadImageFile()) return false;
        }
        return true;
    }

  private:
    bool ReadText(const char* name) {
        std::string ignored;
        return r_.ReadElementText(name, ignored);
    }

    bool ReadSequence(ImageSequence& sequence, std::list<VellSeqEntry>& entries) {
        if (!r_.SeekStartElement("SequenceTable") || !r_.SeekStartElement("ArrayOfSeqEntry")) {
            return false;
        }
        while (r_.SeekStartElement("SeqEntry")) {
            VellSeqEntry e;
            if (!r_.ReadElementText("Name", e.Name) || !r_.ReadElementInt("Rpts", e.Rpts, 10) ||
                !r_.ReadElementInt("SyncDelInt", e.SyncDelInt, 10) ||
                !r_.ReadElementInt("IntOscInt", e.IntOscInt, 10) ||
                !r_.ReadElementInt("ImgDelayInt", e.ImgDelayInt, 10) ||
                !r_.ReadElementInt("ClkDiv", e.ClkDiv, 10) || !r_.SeekEndElement("SeqEntry") ||
                !tally_.Objects(1) || !tally_.Text(e.Name.size())) {
                return false;
            }
            // The oscillator is 1000 / IntOscInt kHz: there is none for 0.
            if (e.IntOscInt == 0) return false;
            entries.push_back(e);
        }
        // The search that found no further entry took the node after the last one, which must
        // close the array.
        if (r_.NodeType() != 15 || r_.Name() != "ArrayOfSeqEntry") return false;

        std::string termination;
        int index = 0;
        if (!r_.ReadElementText("SequenceTermination", termination) ||
            !r_.ReadElementInt("SequenceTerminationIndex", index, 10)) {
            return false;
        }
        std::uint8_t action = 5;
        if (termination == "Stop") {
            action = 2;
        } else if (termination == "RepeatAll") {
            action = 4;
        }
        sequence.OnTermination(action, index);
        return r_.SeekEndElement("SequenceTable");
    }

    // Point i of the image, appended while the first channel is read and then filled in by the
    // others: a count from the file never allocates points the file does not hold.
    bool ReadChannel(Image& image, int channel, int points) {
        const std::string element = "Channel" + std::to_string(channel);
        std::string syncType;
        if (!r_.SeekStartElement(element.c_str()) || !r_.ReadElementText("SyncType", syncType) ||
            !r_.SeekStartElement("ArrayOfImgPoint")) {
            return false;
        }
        const SyncTarget target = SyncTargetOf(syncType);
        for (int i = 0; i < points; ++i) {
            int sync = 0;
            int frequency = 0;
            int amplitude = 0;
            int phase = 0;
            if (!r_.SeekStartElement("imgPoint") || !r_.ReadElementInt("SyncData", sync, 10) ||
                !r_.ReadElementInt("Frequency", frequency, 10) ||
                !r_.ReadElementInt("Amplitude", amplitude, 10) ||
                !r_.ReadElementInt("Phase", phase, 10) || !r_.SeekEndElement("imgPoint")) {
                return false;
            }
            // Four RF channels: a point for a fifth has nowhere to go.
            if (channel >= 4) return false;
            if (channel == 0) image.AddPoint(ImagePoint());
            ImagePoint& p = image[static_cast<std::size_t>(i)];
            switch (target) {
                case SyncTarget::None: break;
                case SyncTarget::Digital: p.SetSyncDig(static_cast<std::uint32_t>(sync)); break;
                case SyncTarget::Analogue0:
                    p.SetSyncAnlg(0, static_cast<float>(sync / 4096.0));
                    break;
                case SyncTarget::Analogue1:
                    p.SetSyncAnlg(1, static_cast<float>(sync / 4096.0));
                    break;
            }
            // The synthesiser's words: 32-bit frequency over a 500 MHz clock, 10-bit amplitude,
            // 14-bit phase.
            p.SetFAP(RFChannel(channel + 1),
                     FAP(MHz(frequency * 500.0 / 4294967296.0), Percent((amplitude + 0.01) / 10.23),
                         Degrees((phase + 0.01) / 45.50833333333333)));
        }
        return r_.SeekEndElement("ArrayOfImgPoint") && r_.SeekEndElement(element.c_str());
    }

    bool ReadImage(ImageGroup& group) {
        std::string name;
        int index = 0;
        int channels = 0;
        std::string description;
        int points = 0;
        if (!r_.SeekStartElement("Image") || !r_.ReadElementText("ImageName", name) ||
            !r_.ReadElementInt("ImageIndex", index, 10) ||
            !r_.ReadElementInt("NumChannels", channels, 10) ||
            !r_.ReadElementText("Description", description) ||
            !r_.ReadElementInt("NumPoints", points, 10) || !ReadText("SyncStyle") ||
            !r_.SeekStartElement("SyncBitsDelayed")) {
            return false;
        }
        for (int bit = 0; bit < 12; ++bit) {
            bool ignored = false;
            const std::string element = "bit" + std::to_string(bit);
            if (!r_.ReadElementBool(element.c_str(), ignored)) return false;
        }
        if (!r_.SeekEndElement("SyncBitsDelayed") ||
            !tally_.Text(name.size() + description.size()) || !tally_.ImagePoints(points)) {
            return false;
        }
        // Without a channel element to read them from, the image holds that many default
        // points: the file names them without giving them.
        const bool givenNone = channels < 1;
        if (givenNone && !tally_.DefaultPoints(points)) return false;

        PlacedImage placed(group, Image(name));
        Image& image = *placed;
        image.Description() = description;
        if (givenNone) {
            for (int i = 0; i < points; ++i) image.AddPoint(ImagePoint());
        }
        for (int c = 0; c < channels; ++c) {
            if (!ReadChannel(image, c, points)) return false;
        }
        if (!r_.SeekEndElement("Image")) return false;
        // Asked now: the image in the group carries the UUID of its points.
        (void)image.GetUUID();
        placed.Keep();
        return true;
    }

    // Each entry plays the first image of its group with its name, with the entry's own clock;
    // one naming no image is dropped.
    static void AddEntries(ImageGroup& group, const std::list<VellSeqEntry>& entries) {
        std::map<std::string, const Image*> byName;
        for (auto it = group.cbegin(); it != group.cend(); ++it) byName.emplace(it->Name(), &*it);
        for (const VellSeqEntry& v : entries) {
            const auto found = byName.find(v.Name);
            if (found == byName.end()) continue;
            const int rptType = v.Rpts == 255 ? 2 : (v.Rpts > 0 ? 1 : 0);
            auto entry = std::make_shared<ImageSequenceEntry>(*found->second, rptType, v.Rpts);
            entry->GetIntOsc() = kHz(1000.0 / v.IntOscInt);
            entry->GetClkDiv() = v.ClkDiv;
            entry->GetImgDelay() = Duration(v.ImgDelayInt / 10000.0);
            entry->GetSyncDelay() = Duration(v.SyncDelInt / 10000000.0);
            group.GetSequence().push_back(entry);
        }
    }

    bool ReadImageFile() {
        std::string name;
        std::string created;
        std::string modified;
        if (!r_.SeekStartElement("ImageFile") || !r_.ReadElementText("ImageFileName", name) ||
            !r_.ReadElementText("Created", created) || !r_.ReadElementText("Modified", modified)) {
            return false;
        }
        ImageGroup group(name, LocalTimeOf(created), LocalTimeOf(modified));
        if (!r_.ReadElementText("Author", group.Author()) ||
            !r_.ReadElementText("Company", group.Company()) ||
            !r_.ReadElementText("Revision", group.Revision()) ||
            !r_.ReadElementText("Description", group.Description()) || !ReadText("ClockType") ||
            !ReadText("TriggerType") ||
            !tally_.Text(name.size() + group.Author().size() + group.Company().size() +
                         group.Revision().size() + group.Description().size())) {
            return false;
        }
        ImageSequence sequence;
        std::list<VellSeqEntry> entries;
        if (!ReadSequence(sequence, entries)) return false;
        group.GetSequence() = sequence;

        int count = 0;
        if (!r_.SeekStartElement("ImageTable") || !r_.ReadElementInt("ImageCount", count, 10) ||
            !tally_.Objects(count)) {
            return false;
        }
        // Read into its place in the project, where it stays once read whole.
        PlacedGroup placed(project_.ImageGroups(), group);
        ImageGroup& g = *placed;
        for (int i = 0; i < count; ++i) {
            if (!ReadImage(g)) return false;
        }
        if (!r_.SeekEndElement("ImageTable")) return false;
        AddEntries(g, entries);
        placed.Keep();
        // As a copy made now would be: unmarked, under a UUID of its own.
        (void)g.GetUUID();
        return r_.SeekEndElement("ImageFile");
    }

    XmlPullReader& r_;
    ImageProject& project_;
    ProjectTally& tally_;
};

}  // namespace

bool ReadFirstLayoutBody(XmlPullReader& reader, ImageProject& project, ProjectTally& tally) {
    return FirstLayoutReader(reader, project, tally).Read();
}

}  // namespace detail
}  // namespace Nyx
