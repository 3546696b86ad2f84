// The project file writer: layout version 2.2.
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlwriter.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/AtomicFile.h"
#include "data/ProjectFile.h"
#include "messages/privateutil.h"
#include "nyx/data/ImageProject.h"
#include "nyx/data/ImageSequenceEntry.h"
#include "nyx/types/LibraryInfo.h"

namespace Nyx {
namespace detail {

namespace {

constexpr int kMajor = 2;
constexpr int kMinor = 2;
// Becomes the last character of the gzdopen mode, "wb9": zlib's strongest compression, paid for in
// time.
constexpr int kGzipLevel = 9;
static_assert(kMaxProjectTextBytes == XML_MAX_TEXT_LENGTH, "the parser's limit on a text");

// Only a name whose last component ends in ".xml" (any case) is written as plain text.
bool IsPlainXmlName(const std::string& path) {
    // Directories are cut off first, so "set.xml/scan" is written through gzip, while
    // "set/scan.XML" is plain.
    const std::size_t slash = path.find_last_of('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last == "." || last == "..") return false;
    const std::size_t dot = last.find_last_of('.');
    if (dot == std::string::npos) return false;
    std::string extension = last.substr(dot);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a byte above 0x7F is where char is signed.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".xml";
}

// True when the text is valid UTF-8 made only of characters an XML 1.0 document can carry.
// Anything else would give a file no XML reader accepts, so it is refused before writing.
bool IsXmlText(const std::string& s) {
    // Each pass decodes one code point starting at byte i, checks it, and moves on by its length.
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp = 0;
        std::size_t length = 0;
        if (c < 0x80) {
            cp = c;
            length = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // C0 and C1 are not accepted as lead bytes, since they could only begin overlong forms
            // of ASCII characters.
            cp = c & 0x1Fu;
            length = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0Fu;
            length = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07u;
            length = 4;
        } else {
            return false;
        }
        // A sequence cut off by the end of the string is refused here, before the loop below would
        // read past it.
        if (s.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29
            // = 0xE9.
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
            return false;  // overlong or beyond Unicode
        }
        // Tab, line feed and carriage return are the only characters allowed below 0x20. The gaps
        // between the ranges shut out the surrogates and FFFE and FFFF. Refusing a zero byte also
        // matters to Writer, which passes values on as C strings that would end there.
        const bool xmlChar = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                             (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
        if (!xmlChar) return false;
        i += length;
    }
    return true;
}

// Where the writer's bytes go: the new file, through gzip unless it is plain XML. Errors are
// kept here, because the XML writer does not report the outcome of closing its output.
struct Sink {
    ReplacementFile* file = nullptr;
    // Null for plain XML, and null again once Finish has closed the stream, so it is closed only
    // once.
    gzFile gz = nullptr;
    // Stays set after the first failure. Write then refuses further data, and WriteProjectFile
    // reads it before committing.
    bool failed = false;

    // Output callback for libxml2: returns the number of bytes taken, or -1 for a failure.
    static int Write(void* context, const char* buffer, int length) {
        auto* s = static_cast<Sink*>(context);
        if (s->failed || length < 0) return -1;
        if (length == 0) return 0;
        if (s->gz != nullptr) {
            // Cleared first so that a value found afterwards belongs to this write and not to some
            // earlier call.
            errno = 0;
            if (gzwrite(s->gz, buffer, static_cast<unsigned>(length)) != length) s->GzipFailed();
        } else if (!s->file->Write(buffer, static_cast<std::size_t>(length))) {
            s->failed = true;
        }
        return s->failed ? -1 : length;
    }
    static int Close(void* context) {
        // The result of closing goes into failed and not into the return value, so whoever closes
        // the output must look at failed afterwards.
        static_cast<Sink*>(context)->Finish();
        return 0;
    }
    void Finish() {
        if (gz == nullptr) return;
        errno = 0;
        // gzclose still writes the compressed data held back so far and the gzip trailer, so a
        // full disk may show up only here. It releases the stream even when it fails, hence gz is
        // cleared in both cases.
        if (gzclose(gz) != Z_OK) GzipFailed();
        gz = nullptr;
    }
    // gzip writes through a descriptor of its own: the file hears of the failure from here,
    // with the errno of the write that failed.
    void GzipFailed() {
        // zlib can fail without setting errno; EIO then gives the file a non-zero error to work
        // with.
        const int error = errno != 0 ? errno : EIO;
        failed = true;
        file->WriteFailed(error);
    }
};

// libxml2 reports a failing output on standard error; the writer reports it by its result. The
// handler is the calling thread's own, set for the time of one save.
class QuietOutputErrors {
  public:
    // The handler and context in force are saved before the silent one is put in, because the
    // destructor gives them back.
    QuietOutputErrors() : handler_(xmlGenericError), context_(xmlGenericErrorContext) {
        xmlSetGenericErrorFunc(nullptr, &Silent);
    }
    // A copy would restore the old handler a second time, possibly while another object still
    // needs the silent one.
    QuietOutputErrors(const QuietOutputErrors&) = delete;
    QuietOutputErrors& operator=(const QuietOutputErrors&) = delete;
    ~QuietOutputErrors() { xmlSetGenericErrorFunc(context_, handler_); }

  private:
    static void Silent(void*, const char*, ...) {}

    xmlGenericErrorFunc handler_;
    void* context_;
};

// Only the pointer type changes; the bytes must already be UTF-8, which is what libxml2 expects.
const xmlChar* X(const char* text) {
    return reinterpret_cast<const xmlChar*>(text);
}

// Thin layer over an xmlTextWriter it does not own. Each writing method returns false on failure,
// so callers chain them with && and nothing more is written after the first one that fails.
// Attributes must follow Start directly, before a child element or text, and each Start needs its
// End, innermost first.
class Writer {
  public:
    explicit Writer(xmlTextWriterPtr w) : w_(w) {}

    bool Start(const char* name) { return xmlTextWriterStartElement(w_, X(name)) >= 0; }
    bool End() { return xmlTextWriterEndElement(w_) >= 0; }
    bool Attribute(const char* name, const std::string& value) {
        // Attributes have the limit for names, which is separate from the limit Text applies to
        // element content.
        return Writable(value, kMaxProjectNameBytes) &&
               xmlTextWriterWriteAttribute(w_, X(name), X(value.c_str())) >= 0;
    }
    bool Attribute(const char* name, int value) { return Attribute(name, std::to_string(value)); }
    bool Attribute(const char* name, double value, int decimals) {
        return Attribute(name, Fixed(value, decimals));
    }
    // An empty text gives <name></name>.
    bool Text(const char* name, const std::string& value) {
        return Writable(value, kMaxProjectTextBytes) &&
               xmlTextWriterWriteElement(w_, X(name), X(value.c_str())) >= 0;
    }
    bool Int(const char* name, int value) { return Text(name, std::to_string(value)); }
    bool Real(const char* name, double value, int decimals) {
        return Text(name, Fixed(value, decimals));
    }
    // An element of attributes only, in the empty-element form.
    bool Count(const char* name, const char* attribute, std::size_t count) {
        return Start(name) && Attribute(attribute, AsInt(count)) && End();
    }

    // "%d" of an unsigned or wider value: its low 32 bits as a signed number.
    static int AsInt(std::uint64_t value) {
        // For example 7 stays 7, while 3000000000 becomes 3000000000 - 4294967296 = -1294967296.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }

  private:
    // A text the reader takes back: XML characters only, and no longer than the XML parser
    // reads in that place.
    static bool Writable(const std::string& value, std::size_t maxBytes) {
        // The size is tested first, so an overlong text is not scanned character by character. The
        // reason is logged here because the callers pass on only false.
        if (value.size() > maxBytes) {
            NYX_LOG(error) << "Project not saved: a text of " << value.size()
                           << " bytes is longer than a project file may hold";
            return false;
        }
        if (!IsXmlText(value)) {
            NYX_LOG(error) << "Project not saved: a text holds a character that an XML file "
                              "cannot carry, or is not UTF-8";
            return false;
        }
        return true;
    }

    // "%0.Nf" with a point, whatever the process's locale.
    static std::string Fixed(double value, int decimals) {
        // Enough for the longest double with the decimals used here: a sign, 309 digits, the point
        // and 7 decimals make 318 characters.
        char text[400];
        const auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed,
                                     decimals);
        if (r.ec != std::errc()) return "0";
        return std::string(text, r.ptr);
    }

    xmlTextWriterPtr w_;
};

bool WriteFap(Writer& x, int channel, const FAP& fap) {
    // Digits past the third decimal do not survive saving: an amplitude of 80.12345 is stored as
    // 80.123.
    return x.Start("FAP") && x.Attribute("Ch", channel) &&
           x.Attribute("Freq", static_cast<double>(Frequency(fap.freq)), 3) &&
           x.Attribute("Ampl", static_cast<double>(fap.ampl), 3) &&
           x.Attribute("Phase", static_cast<double>(fap.phase), 3) && x.End();
}

bool WriteFaps(Writer& x, const ImagePoint& point) {
    // The channels are numbered from 1 and all four are written in order, whether or not they
    // carry a signal.
    for (int ch = 1; ch <= 4; ++ch) {
        if (!WriteFap(x, ch, point.GetFAP(RFChannel(ch)))) return false;
    }
    return true;
}

bool WriteImage(Writer& x, const Image& image) {
    // The order of the elements is part of the format: XmlPullReader::ReadElementText fails if the
    // next element has another name. NumChannels is a constant that has to agree with the four FAP
    // elements WriteFaps gives each point.
    if (!(x.Start("Image") && x.Attribute("Name", image.Name()) &&
          x.Text("ImageUUID", UuidToString(image.GetUUID())) && x.Text("NumChannels", "4") &&
          x.Text("Description", image.Description()) &&
          x.Real("IntOsc", static_cast<double>(image.GetIntOsc()), 7) &&
          x.Int("ClkDiv", image.GetClkDiv()) && x.Start("ArrayOfImgPoints") &&
          x.Attribute("Size", Writer::AsInt(image.Size())))) {
        return false;
    }
    for (auto it = image.cbegin(); it != image.cend(); ++it) {
        const ImagePoint& p = *it;
        if (!(x.Start("ImgPoint") && WriteFaps(x, p) &&
              x.Int("SyncDig", Writer::AsInt(p.GetSyncDig())) &&
              x.Real("SyncAnlg1", static_cast<double>(p.GetSyncAnlg(0)), 4) &&
              x.Real("SyncAnlg2", static_cast<double>(p.GetSyncAnlg(1)), 4) && x.End())) {
            return false;
        }
    }
    // Closes ArrayOfImgPoints, then Image.
    return x.End() && x.End();
}

bool WriteSequence(Writer& x, const ImageSequence& sequence) {
    // Only image entries have a place in the file; tone entries are left out.
    std::size_t images = 0;
    // The count needs a pass of its own because the Size attribute goes out before the first
    // entry. Both loops must use the same cast test, or Size would not match the entries that
    // follow.
    for (const auto& entry : sequence) {
        if (dynamic_cast<const ImageSequenceEntry*>(entry.get()) != nullptr) ++images;
    }
    if (!(x.Start("SequenceTable") && x.Start("ArrayOfSeqEntry") &&
          x.Attribute("Size", Writer::AsInt(images)))) {
        return false;
    }
    for (const auto& entry : sequence) {
        const auto* e = dynamic_cast<const ImageSequenceEntry*>(entry.get());
        if (e == nullptr) continue;
        if (!(x.Start("SeqEntry") && x.Text("Image", UuidToString(e->GetUUID())) &&
              x.Int("RptType", e->GetRptType()) && x.Int("Rpts", e->GetRepeats()) &&
              x.Real("SyncDel", e->GetSyncDelay().count(), 7) &&
              x.Real("IntOsc", static_cast<double>(e->GetIntOsc()), 7) &&
              x.Real("ImgDelay", e->GetImgDelay().count(), 7) && x.Int("ClkDiv", e->GetClkDiv()) &&
              x.End())) {
            return false;
        }
    }
    // The first End closes ArrayOfSeqEntry, which puts the two termination elements beside the
    // array, inside SequenceTable; the last End closes that table.
    return x.End() && x.Int("SequenceTermination", sequence.GetTerminationAction()) &&
           x.Int("SequenceTerminationIndex", sequence.GetTerminationValue()) && x.End();
}

bool WriteGroup(Writer& x, const ImageGroup& group) {
    if (!(x.Start("ImageGroup") && x.Attribute("Name", group.Name()) &&
          x.Int("Created", Writer::AsInt(static_cast<std::uint64_t>(group.GetCreatedTime()))) &&
          x.Int("Modified", Writer::AsInt(static_cast<std::uint64_t>(group.GetModifiedTime()))) &&
          x.Text("Author", group.Author()) && x.Text("Company", group.Company()) &&
          x.Text("Revision", group.Revision()) && x.Text("Description", group.Description()) &&
          WriteSequence(x, group.GetSequence()) && x.Start("ImageTable") &&
          x.Attribute("Count", Writer::AsInt(group.Size())))) {
        return false;
    }
    // The images are nested in ImageTable, whose Count has just been written, so the group must
    // not change during a save.
    for (auto it = group.cbegin(); it != group.cend(); ++it) {
        if (!WriteImage(x, *it)) return false;
    }
    // Closes ImageTable, then ImageGroup.
    return x.End() && x.End();
}

bool WriteFunction(Writer& x, const CompensationFunction& function) {
    if (!(x.Start("CompensationFunction") && x.Attribute("Name", function.Name()) &&
          x.Int("Modified", Writer::AsInt(static_cast<std::uint64_t>(function.GetModifiedTime()))) &&
          x.Start("ArrayOfCompensationPointSpecification") &&
          x.Attribute("Size", Writer::AsInt(function.size())))) {
        return false;
    }
    for (const CompensationPointSpecification& spec : function) {
        const CompensationPoint& p = spec.GetPoint();
        // A compensation point has a single set of values and one analogue value, so it does not
        // go through WriteFaps as image points do.
        if (!(x.Start("CompensationPointSpecification") &&
              x.Real("Freq", static_cast<double>(Frequency(spec.GetFrequency())), 3) &&
              x.Real("Ampl", static_cast<double>(p.GetAmplitude()), 3) &&
              x.Real("Phase", static_cast<double>(p.GetPhase()), 3) &&
              x.Int("SyncDig", Writer::AsInt(p.GetSyncDig())) &&
              x.Real("SyncAnlg", p.GetSyncAnlg(), 4) && x.End())) {
            return false;
        }
    }
    return x.End() && x.End();
}

bool WriteToneBuffer(Writer& x, const ToneBuffer& buffer) {
    if (!(x.Start("ToneBuffer") && x.Attribute("Name", buffer.Name()) &&
          x.Start("ArrayOfTBEntry") && x.Attribute("Size", Writer::AsInt(buffer.Size())))) {
        return false;
    }
    for (auto it = buffer.cbegin(); it != buffer.cend(); ++it) {
        // Entries carry only the four FAP elements; an ImagePoint's digital and analogue sync
        // values are not stored for tone buffers.
        if (!(x.Start("TBEntry") && WriteFaps(x, *it) && x.End())) return false;
    }
    return x.End() && x.End();
}

// Charges what the readers will build from the file, in the order they meet it, so that a
// project is refused here exactly when its file would be refused there.
bool CountImages(const ImageGroup& images, ProjectTally& tally) {
    // Charges only text and points. The images themselves count as objects, which CountProject
    // charges before calling this.
    for (auto it = images.cbegin(); it != images.cend(); ++it) {
        if (!tally.Text(it->Name().size() + it->Description().size()) ||
            !tally.ImagePoints(static_cast<std::int64_t>(it->Size()))) {
            return false;
        }
    }
    return true;
}

// Must be kept in step with the Write functions: something newly written that a reader counts
// needs its charge here, at the same place in the order. DefaultPoints is not used, since
// WriteImage writes out each point.
bool CountProject(const ImageProject& project, ProjectTally& tally) {
    const auto count = [](std::size_t n) { return static_cast<std::int64_t>(n); };
    // These four charges match the counts at the head of the document. Tone buffers are charged by
    // entry, kSize for each, because a buffer's length is fixed.
    if (!tally.Objects(count(project.ImageGroups().size())) ||
        !tally.Objects(count(project.CompensationFunctions().size())) ||
        !tally.Objects(count(project.ToneBuffers().size() * ToneBuffer::kSize)) ||
        !tally.Objects(count(project.FreeImages().Size()))) {
        return false;
    }
    for (const ImageGroup& group : project.ImageGroups()) {
        // Uses the same cast test as WriteSequence, so tone entries, which are not written, cost
        // nothing.
        std::size_t entries = 0;
        for (const auto& entry : group.GetSequence()) {
            if (dynamic_cast<const ImageSequenceEntry*>(entry.get()) != nullptr) ++entries;
        }
        if (!tally.Text(group.Name().size() + group.Author().size() + group.Company().size() +
                        group.Revision().size() + group.Description().size()) ||
            !tally.Objects(count(entries)) || !tally.Objects(count(group.Size())) ||
            !CountImages(group, tally)) {
            return false;
        }
    }
    for (const CompensationFunction& function : project.CompensationFunctions()) {
        if (!tally.Objects(count(function.size())) || !tally.Text(function.Name().size())) {
            return false;
        }
    }
    for (const ToneBuffer& buffer : project.ToneBuffers()) {
        if (!tally.Text(buffer.Name().size())) return false;
    }
    return CountImages(project.FreeImages(), tally);
}

bool WriteDocument(xmlTextWriterPtr w, const ImageProject& project) {
    Writer x(w);
    // With no version given, libxml2 declares XML 1.0.
    if (xmlTextWriterStartDocument(w, nullptr, "UTF-8", nullptr) < 0) return false;
    if (xmlTextWriterWriteComment(w, X(" Image project: image groups, compensation functions, "
                                       "tone buffers and free images ")) < 0) {
        return false;
    }
    // The version attribute comes out as "v2.2". The counts stand before the content, so a reader
    // knows them before it meets the first group.
    if (!(x.Start("ImageProject") &&
          x.Attribute("version", "v" + std::to_string(kMajor) + "." + std::to_string(kMinor)) &&
          x.Count("ImageGroupCount", "Count", project.ImageGroups().size()) &&
          x.Count("CompensationFunctionCount", "Count", project.CompensationFunctions().size()) &&
          x.Count("ToneBufferCount", "Count", project.ToneBuffers().size()) &&
          x.Count("FreeImageCount", "Count", project.FreeImages().Size()))) {
        return false;
    }
    for (const ImageGroup& group : project.ImageGroups()) {
        if (!WriteGroup(x, group)) return false;
    }
    for (const CompensationFunction& function : project.CompensationFunctions()) {
        if (!WriteFunction(x, function)) return false;
    }
    for (const ToneBuffer& buffer : project.ToneBuffers()) {
        if (!WriteToneBuffer(x, buffer)) return false;
    }
    const ImageGroup& free = project.FreeImages();
    // Without free images the element is left out altogether; FreeImageCount still says 0.
    if (free.Size() > 0) {
        if (!x.Start("FreeImages")) return false;
        for (auto it = free.cbegin(); it != free.cend(); ++it) {
            if (!WriteImage(x, *it)) return false;
        }
        if (!x.End()) return false;
    }
    // ImageProject has no End of its own: ending the document closes it. The flush then pushes
    // libxml2's buffer into the sink.
    return xmlTextWriterEndDocument(w) >= 0 && xmlTextWriterFlush(w) >= 0;
}

}  // namespace

// Counts the project first, so one over the limits is refused before the replacement file is
// opened. The document then flows from the XML writer through the sink, and through gzip unless
// the name asks for plain XML, into that file, which is committed only after every stage has
// succeeded.
bool WriteProjectFile(const ImageProject& project, const std::string& path,
                      const ProjectLimits& limits) {
    // A local static is initialised once even when several threads save at the same time.
    static const bool initialised = (xmlInitParser(), true);
    (void)initialised;

    ProjectTally tally(limits);
    if (!CountProject(project, tally)) {
        NYX_LOG(error) << "Project not saved to " << path << ": it holds " << tally.Refusal();
        return false;
    }
    // The replacement file logs its own failures; these are the ones around it.
    const auto fail = [&path](const char* why) {
        NYX_LOG(error) << "Project not saved to " << path << ": " << why;
        return false;
    };
    ReplacementFile file(path);
    if (!file.IsOpen()) return false;
    // Lives until the function returns, so it also covers the output made while the writer is
    // being freed.
    const QuietOutputErrors quiet;
    Sink sink;
    sink.file = &file;
    if (!IsPlainXmlName(path)) {
        // gzip takes a descriptor of its own to close; the file's stays open for the flush.
        const int gzfd = ::dup(file.Descriptor());
        if (gzfd < 0) return fail("no descriptor for the compressed stream");
        const std::string mode = "wb" + std::to_string(kGzipLevel);
        sink.gz = gzdopen(gzfd, mode.c_str());
        // A stream that opened owns gzfd and closes it in gzclose; when opening fails the
        // descriptor is still ours to close.
        if (sink.gz == nullptr) {
            ::close(gzfd);
            return fail("the compressed stream could not be opened");
        }
    }
    // libxml2 keeps the address of sink, which therefore has to outlive the output buffer. No
    // encoder is given, so the UTF-8 bytes pass unchanged.
    xmlOutputBufferPtr out = xmlOutputBufferCreateIO(&Sink::Write, &Sink::Close, &sink, nullptr);
    if (out == nullptr) {
        // No writer exists yet to close the stream, so it is closed directly.
        sink.Finish();
        return fail("the XML output could not be set up");
    }
    xmlTextWriterPtr w = xmlNewTextWriter(out);
    if (w == nullptr) {
        // Closing the buffer calls Sink::Close, which ends the gzip stream as well.
        xmlOutputBufferClose(out);
        return fail("the XML writer could not be set up");
    }
    // The result is kept and not acted on yet, because the writer has to be freed after a failure
    // too.
    const bool ok = WriteDocument(w, project);
    // Freeing the writer closes its output, and with it the gzip stream.
    xmlFreeTextWriter(w);
    // Does nothing if the close callback has already run, since gz is then null.
    sink.Finish();
    // failed is read only now because closing the gzip stream can still set it. The && keeps
    // Commit from running on an incomplete document.
    return ok && !sink.failed && file.Commit();
}

}  // namespace detail
}  // namespace Nyx
