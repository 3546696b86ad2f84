// The project file reader: the layouts of versions 2.0, 2.1 and 2.2.
#include <array>
#include <cfloat>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data/ProjectFile.h"
#include "data/XmlPullReader.h"
#include "nyx/data/ImageProject.h"
#include "nyx/data/ImageSequenceEntry.h"
#include "nyx/data/ImageTableEntry.h"
#include "nyx/types/LibraryInfo.h"

namespace Nyx {
namespace detail {

namespace {

using UUID = std::array<std::uint8_t, 16>;

// Element names that changed between the 2.x versions.
struct Names {
    // The first three name elements that hold a count, the last two the elements that are counted.
    const char* groupCount;
    const char* functionCount;
    const char* freeImageCount;  // none in 2.0: no free images
    const char* group;
    const char* function;
};

Names NamesOf(int minor) {
    // Minor 1 mixes both styles: it has the newer group names but still the older compensation
    // names. Any minor of 2 or more gets the last set.
    if (minor <= 0) {
        return {"ImageFileCount", "CompensationTableCount", nullptr, "ImageFile", "Compensation"};
    }
    if (minor == 1) {
        return {"ImageGroupCount", "CompensationTableCount", "FreeImageCount", "ImageGroup",
                "Compensation"};
    }
    return {"ImageGroupCount", "CompensationFunctionCount", "FreeImageCount", "ImageGroup",
            "CompensationFunction"};
}

// A float from a double the file gave: beyond the float range it is an infinity, as a cast of
// such a value would be undefined.
float ToFloat(double v) {
    // 1e39, for example, becomes infinity. NaN fails both comparisons and reaches the cast, which
    // keeps it NaN.
    if (v > FLT_MAX) return HUGE_VALF;
    if (v < -FLT_MAX) return -HUGE_VALF;
    return static_cast<float>(v);
}

// Reads the body in one forward pass, each method taking the elements in the order it asks for
// them, so the order of the calls is the order of the file. A method returns false at the first
// thing missing, malformed or over a limit, and its callers pass that straight up. The reader,
// project and tally are held by reference and must outlive this object.
class BodyReader {
  public:
    BodyReader(XmlPullReader& reader, int minor, ImageProject& project, ProjectTally& tally)
        : r_(reader), names_(NamesOf(minor)), project_(project), tally_(tally) {}

    bool Read() {
        int groups = 0;
        int functions = 0;
        int toneBuffers = 0;
        int freeImages = 0;
        // All counts stand ahead of the items they count, so they are read together and charged to
        // the tally before the first item is built.
        if (!ReadCount(names_.groupCount, groups) || !ReadCount(names_.functionCount, functions) ||
            !ReadCount("ToneBufferCount", toneBuffers)) {
            return false;
        }
        if (names_.freeImageCount != nullptr && !ReadCount(names_.freeImageCount, freeImages)) {
            return false;
        }
        // Each tone buffer holds its 256 entries whatever the file gives of them.
        if (!tally_.Objects(groups) || !tally_.Objects(functions) ||
            !tally_.Objects(std::int64_t{toneBuffers} *
                            static_cast<std::int64_t>(ToneBuffer::kSize)) ||
            !tally_.Objects(freeImages)) {
            return false;
        }
        // From here each count is within the limits. Items read whole before a later failure stay
        // in the project, so a false result doesn't mean that the project is empty.
        for (int i = 0; i < groups; ++i) {
            if (!ReadGroup()) return false;
        }
        for (int i = 0; i < functions; ++i) {
            if (!ReadFunction()) return false;
        }
        for (int i = 0; i < toneBuffers; ++i) {
            if (!ReadToneBuffer()) return false;
        }
        // The enclosing element is sought only when there is something in it, so a file that
        // counts no free images need not have one. No sequence refers to these images here, hence
        // both UUIDs are dropped.
        if (freeImages > 0) {
            if (!r_.SeekStartElement("FreeImages")) return false;
            for (int i = 0; i < freeImages; ++i) {
                UUID fileUuid{};
                UUID uuid{};
                if (!ReadImage(project_.FreeImages(), fileUuid, uuid) ||
                    !r_.SeekEndElement("Image")) {
                    return false;
                }
            }
            if (!r_.SeekEndElement("FreeImages")) return false;
        }
        return true;
    }

  private:
    // Elements of attributes only are written in the empty-element form; one written with an
    // end tag is closed by it.
    bool CloseAttributeElement(const char* name, bool open) {
        return !open || r_.SeekEndElement(name);
    }

    bool ReadCount(const char* name, int& count) {
        if (!r_.SeekStartElement(name) || !r_.ReadAttributeInt("Count", count, 10)) return false;
        // IsEmptyElement is asked while the reader is still on this start tag; an element in the
        // empty form has no end tag to seek.
        return CloseAttributeElement(name, !r_.IsEmptyElement());
    }

    // The four channel values of a point: FAP elements until channel 4's; channels without one
    // stay at 0 MHz, 0 % and 0 degrees.
    bool ReadFaps(std::array<FAP, 4>& faps) {
        // Clears what the caller passed in, so a channel left out of the file can't keep an older
        // value.
        faps.fill(FAP());
        for (;;) {
            int ch = 0;
            double freq = 0.0;
            double ampl = 0.0;
            double phase = 0.0;
            if (!r_.SeekStartElement("FAP") || !r_.ReadAttributeInt("Ch", ch, 10) ||
                !r_.ReadAttributeDouble("Freq", freq) || !r_.ReadAttributeDouble("Ampl", ampl) ||
                !r_.ReadAttributeDouble("Phase", phase)) {
                return false;
            }
            // Checked before ch - 1 is used as an index into the four values.
            if (ch < 1 || ch > 4) return false;
            faps[static_cast<std::size_t>(ch - 1)] =
                FAP(MHz(Frequency(freq)), Percent(ampl), Degrees(phase));
            if (!CloseAttributeElement("FAP", !r_.IsEmptyElement())) return false;
            // Channel 4 is the only way out with success. A point giving channels 1 and 4 leaves 2
            // and 3 at their defaults, and a channel given twice keeps its later values.
            if (ch == 4) return true;
        }
    }

    bool ReadUuid(const char* name, UUID& uuid) {
        std::string text;
        return r_.ReadElementText(name, text) && StringToUuid(text, uuid);
    }

    // One image, up to and without its own end tag, read into its place at the end of the group
    // (PlacedImage). uuid receives the UUID it has there, asked after its points went in.
    bool ReadImage(ImageGroup& group, UUID& fileUuid, UUID& uuid) {
        std::string name;
        int channels = 0;
        std::string description;
        double intOsc = 0.0;
        int clkDiv = 0;
        int size = 0;
        // The || chain runs left to right and stops at the first failure, which keeps the reads in
        // file order. The tally comes last, once the sizes are known, and still before the image
        // is created or any point is added.
        if (!r_.SeekStartElement("Image") || !r_.ReadAttributeText("Name", name) ||
            !ReadUuid("ImageUUID", fileUuid) || !r_.ReadElementInt("NumChannels", channels, 10) ||
            !r_.ReadElementText("Description", description) ||
            !r_.ReadElementDouble("IntOsc", intOsc) || !r_.ReadElementInt("ClkDiv", clkDiv, 10) ||
            !r_.SeekStartElement("ArrayOfImgPoints") || !r_.ReadAttributeInt("Size", size, 10) ||
            !tally_.Text(name.size() + description.size()) || !tally_.ImagePoints(size)) {
            return false;
        }
        // Noted now because the reader moves on to the points, after which IsEmptyElement would no
        // longer speak of this array.
        const bool open = !r_.IsEmptyElement();
        // From here each early return destroys placed, which takes the half-read image out of the
        // group again.
        PlacedImage placed(group, Image(name));
        Image& image = *placed;
        image.SetIntOsc(Frequency(intOsc));
        image.SetClkDiv(clkDiv);
        image.Description() = description;
        for (int i = 0; i < size; ++i) {
            std::array<FAP, 4> faps;
            int syncDig = 0;
            double anlg1 = 0.0;
            double anlg2 = 0.0;
            if (!r_.SeekStartElement("ImgPoint") || !ReadFaps(faps) ||
                !r_.ReadElementInt("SyncDig", syncDig, 0) ||
                !r_.ReadElementDouble("SyncAnlg1", anlg1) ||
                !r_.ReadElementDouble("SyncAnlg2", anlg2) || !r_.SeekEndElement("ImgPoint")) {
                return false;
            }
            // The cast keeps the bit pattern of the digital value, so a file value of -1 sets all
            // 32 bits.
            image.AddPoint(ImagePoint(faps[0], faps[1], faps[2], faps[3], ToFloat(anlg1),
                                      ToFloat(anlg2), static_cast<std::uint32_t>(syncDig)));
        }
        if (!CloseAttributeElement("ArrayOfImgPoints", open)) return false;
        uuid = image.GetUUID();
        // Comes after the last step that can fail here. The caller still has to seek the image's
        // end tag.
        placed.Keep();
        return true;
    }

    // The group's entries by the UUID that named their image in the file, each slot once: the
    // image read with that UUID takes them all, so the first image of a UUID is the one played.
    using EntrySlots = std::map<UUID, std::vector<std::shared_ptr<SequenceEntry>*>>;

    static EntrySlots SlotsOf(ImageSequence& sequence) {
        EntrySlots slots;
        for (auto& entry : sequence) {
            // Entries of another kind name no image by UUID and are left out, so they are never
            // rebound. The map stores pointers to the sequence's own shared pointers: the sequence
            // must outlive the map and its entries must stay in place.
            if (const auto* e = dynamic_cast<const ImageSequenceEntry*>(entry.get())) {
                slots[e->GetUUID()].push_back(&entry);
            }
        }
        return slots;
    }

    // The loaded image has a UUID of its own: the entries that named it by the UUID it had in
    // the file move over to the new one, keeping everything else they were read with.
    static void Rebind(EntrySlots& slots, const UUID& fileUuid, const UUID& uuid) {
        // If entries 0 and 2 name image A, reading A moves both and then drops A from the map. A
        // second image with the same file UUID finds nothing here and changes no entry. Entries
        // whose image doesn't turn up in the group keep the UUID from the file.
        const auto found = slots.find(fileUuid);
        if (found == slots.end()) return;
        for (std::shared_ptr<SequenceEntry>* slot : found->second) {
            // The cast needs no check, as SlotsOf recorded only slots whose entry passed the
            // dynamic_cast.
            const auto& e = static_cast<const ImageSequenceEntry&>(**slot);
            auto moved = std::make_shared<ImageSequenceEntry>(
                ImageTableEntry(0, 0, 0, 0, 0, uuid, ""), e.GetClkDiv(), e.GetRptType(),
                e.GetRepeats());
            // The constructor used above takes a clock divide and no oscillator frequency, so that
            // value is carried over separately, like the delays. All copying from e must be done
            // before the slot is reassigned, since that may destroy the entry e refers to.
            moved->GetIntOsc() = e.GetIntOsc();
            moved->GetSyncDelay() = e.GetSyncDelay();
            moved->GetImgDelay() = e.GetImgDelay();
            *slot = std::move(moved);
        }
        slots.erase(found);
    }

    bool ReadSequence(ImageSequence& sequence) {
        int size = 0;
        // The entry count is charged before the loop, so an oversized sequence is refused before
        // its first entry is built.
        if (!r_.SeekStartElement("SequenceTable") || !r_.SeekStartElement("ArrayOfSeqEntry") ||
            !r_.ReadAttributeInt("Size", size, 10) || !tally_.Objects(size)) {
            return false;
        }
        const bool open = !r_.IsEmptyElement();
        for (int i = 0; i < size; ++i) {
            UUID uuid{};
            int rptType = 0;
            int rpts = 0;
            double syncDel = 0.0;
            double intOsc = 0.0;
            double imgDelay = 0.0;
            int clkDiv = 0;
            if (!r_.SeekStartElement("SeqEntry") || !ReadUuid("Image", uuid) ||
                !r_.ReadElementInt("RptType", rptType, 10) ||
                !r_.ReadElementInt("Rpts", rpts, 10) || !r_.ReadElementDouble("SyncDel", syncDel) ||
                !r_.ReadElementDouble("IntOsc", intOsc) ||
                !r_.ReadElementDouble("ImgDelay", imgDelay) ||
                !r_.ReadElementInt("ClkDiv", clkDiv, 10)) {
                return false;
            }
            // Only the UUID is known from the file; the id, address and sizes are placeholders of
            // 0.
            const ImageTableEntry stored(0, 0, 0, 0, 0, uuid, "");
            // An external clock divide above 1 says the image is played from that clock; the
            // oscillator is then not used.
            const auto entry =
                clkDiv > 1 ? std::make_shared<ImageSequenceEntry>(stored, clkDiv, rptType, rpts)
                           : std::make_shared<ImageSequenceEntry>(stored, Frequency(intOsc),
                                                                  rptType, rpts);
            // Neither constructor is given the delays, so they are set here for both cases. The
            // entry is shared with the sequence from the next statement on.
            entry->GetSyncDelay() = Duration(syncDel);
            entry->GetImgDelay() = Duration(imgDelay);
            sequence.push_back(entry);
            if (!r_.SeekEndElement("SeqEntry")) return false;
        }
        if (!CloseAttributeElement("ArrayOfSeqEntry", open)) return false;
        int action = 0;
        int value = 0;
        if (!r_.ReadElementInt("SequenceTermination", action, 10) ||
            !r_.ReadElementInt("SequenceTerminationIndex", value, 10)) {
            return false;
        }
        // Only the low 8 bits of the action are kept: 258 becomes 2 and -1 becomes 255. The index
        // is passed on as read.
        sequence.OnTermination(static_cast<std::uint8_t>(action & 0xFF), value);
        return r_.SeekEndElement("SequenceTable");
    }

    bool ReadGroup() {
        std::string name;
        int created = 0;
        int modified = 0;
        if (!r_.SeekStartElement(names_.group) || !r_.ReadAttributeText("Name", name) ||
            !r_.ReadElementInt("Created", created, 10) ||
            !r_.ReadElementInt("Modified", modified, 10)) {
            return false;
        }
        // Built as a local first, so nothing enters the project if the texts or the sequence fail.
        // The texts are then read straight into the group's own fields, and their sizes are
        // charged together afterwards.
        ImageGroup group(name, FileTime(created), FileTime(modified));
        if (!r_.ReadElementText("Author", group.Author()) ||
            !r_.ReadElementText("Company", group.Company()) ||
            !r_.ReadElementText("Revision", group.Revision()) ||
            !r_.ReadElementText("Description", group.Description()) ||
            !tally_.Text(name.size() + group.Author().size() + group.Company().size() +
                         group.Revision().size() + group.Description().size())) {
            return false;
        }
        // The sequence precedes the images in the file, so its entries can only hold file UUIDs at
        // this point; they are rebound as the images arrive.
        ImageSequence sequence;
        if (!ReadSequence(sequence)) return false;
        group.GetSequence() = sequence;

        int count = 0;
        if (!r_.SeekStartElement("ImageTable") || !r_.ReadAttributeInt("Count", count, 10) ||
            !tally_.Objects(count)) {
            return false;
        }
        const bool open = !r_.IsEmptyElement();
        // Read into its place in the project, where it stays once its images are read whole.
        PlacedGroup placed(project_.ImageGroups(), group);
        ImageGroup& g = *placed;
        // Taken from the group in the project and not from the locals above: the slots must point
        // at the entries that will stay.
        EntrySlots slots = SlotsOf(g.GetSequence());
        for (int i = 0; i < count; ++i) {
            UUID fileUuid{};
            UUID uuid{};
            if (!ReadImage(g, fileUuid, uuid)) return false;
            // Done after each image, when both its old and its new UUID are known.
            Rebind(slots, fileUuid, uuid);
            if (!r_.SeekEndElement("Image")) return false;
        }
        // A failure in the loop above removes the whole group, including images already read. The
        // closing tags are sought after this point, so a failure there returns false with the
        // group left in place.
        placed.Keep();
        // As a copy made now would be: unmarked, under a UUID of its own.
        (void)g.GetUUID();
        return CloseAttributeElement("ImageTable", open) && r_.SeekEndElement(names_.group);
    }

    bool ReadFunction() {
        // Filled as a local and appended to the project only after the array has been closed, so a
        // failure among the points adds nothing.
        CompensationFunction function;
        int modified = 0;
        int size = 0;
        if (!r_.SeekStartElement(names_.function) || !r_.ReadAttributeText("Name", function.Name()) ||
            !r_.ReadElementInt("Modified", modified, 10) ||
            !r_.SeekStartElement("ArrayOfCompensationPointSpecification") ||
            !r_.ReadAttributeInt("Size", size, 10) || !tally_.Objects(size) ||
            !tally_.Text(function.Name().size())) {
            return false;
        }
        const bool open = !r_.IsEmptyElement();
        for (int i = 0; i < size; ++i) {
            double freq = 0.0;
            double ampl = 0.0;
            double phase = 0.0;
            int syncDig = 0;
            double syncAnlg = 0.0;
            if (!r_.SeekStartElement("CompensationPointSpecification") ||
                !r_.ReadElementDouble("Freq", freq) || !r_.ReadElementDouble("Ampl", ampl) ||
                !r_.ReadElementDouble("Phase", phase) ||
                !r_.ReadElementInt("SyncDig", syncDig, 0) ||
                !r_.ReadElementDouble("SyncAnlg", syncAnlg) ||
                !r_.SeekEndElement("CompensationPointSpecification")) {
                return false;
            }
            function.push_back(CompensationPointSpecification(
                CompensationPoint(Percent(ampl), Degrees(phase),
                                  static_cast<std::uint32_t>(syncDig), syncAnlg),
                MHz(Frequency(freq))));
        }
        if (!CloseAttributeElement("ArrayOfCompensationPointSpecification", open)) return false;
        project_.CompensationFunctions().push_back(function);
        return r_.SeekEndElement(names_.function);
    }

    bool ReadToneBuffer() {
        std::string name;
        int size = 0;
        if (!r_.SeekStartElement("ToneBuffer") || !r_.ReadAttributeText("Name", name) ||
            !r_.SeekStartElement("ArrayOfTBEntry") || !r_.ReadAttributeInt("Size", size, 10)) {
            return false;
        }
        const bool open = !r_.IsEmptyElement();
        // Refuses a size whose entries would index past the end of the fixed buffer, and does so
        // before anything is charged or built.
        if (size > static_cast<int>(ToneBuffer::kSize)) return false;
        // A negative size counts as none given. With 256 entries to a buffer, a size of 200
        // charges 56 default points and a size of -1 charges all 256.
        const int given = size > 0 ? size : 0;
        if (!tally_.DefaultPoints(static_cast<std::int64_t>(ToneBuffer::kSize) - given) ||
            !tally_.Text(name.size())) {
            return false;
        }
        // Entries from size onward are not touched by the loop and stay as the constructor left
        // them.
        ToneBuffer buffer(name);
        for (int j = 0; j < size; ++j) {
            std::array<FAP, 4> faps;
            if (!r_.SeekStartElement("TBEntry") || !ReadFaps(faps) ||
                !r_.SeekEndElement("TBEntry")) {
                return false;
            }
            // The file gives only the four channel values for an entry, so both analogue values
            // and the digital value are set to 0.
            buffer[static_cast<std::size_t>(j)] = ImagePoint(faps[0], faps[1], faps[2], faps[3],
                                                             0.0f, 0.0f, 0);
        }
        if (!CloseAttributeElement("ArrayOfTBEntry", open)) return false;
        project_.ToneBuffers().push_back(buffer);
        return r_.SeekEndElement("ToneBuffer");
    }

    XmlPullReader& r_;
    // Chosen once from the minor version, so the reading methods need no version checks of their
    // own beyond the test for a null free-image name.
    const Names names_;
    ImageProject& project_;
    ProjectTally& tally_;
};

}  // namespace

bool ReadProjectBody(XmlPullReader& reader, int minor, ImageProject& project,
                     ProjectTally& tally) {
    // The reader object lives for this one call; what it read stays in the project, and the reason
    // for a refused charge stays in the caller's tally.
    return BodyReader(reader, minor, project, tally).Read();
}

}  // namespace detail
}  // namespace Nyx
