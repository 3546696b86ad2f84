// A private folder per test, and file helpers for the project-file suites.
#pragma once

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace projtest {

// The process's time zone set to a rule of its own (no time-zone database needed) for the
// object's life.
class ScopedTimeZone {
  public:
    // The old value is copied before the change, because the pointer from getenv may no longer
    // hold once setenv runs. tzset then makes the C library read the new rule, so local-time calls
    // follow it from here on.
    explicit ScopedTimeZone(const char* rule) {
        const char* tz = std::getenv("TZ");
        // A variable that was set but empty counts as set, so it comes back as empty rather than
        // being removed.
        had_ = tz != nullptr;
        if (had_) old_ = tz;
        ::setenv("TZ", rule, 1);
        ::tzset();
    }
    // Objects that overlap must end in reverse order of creation, as nested scopes do, since each
    // puts back what it found.
    ~ScopedTimeZone() {
        if (had_) {
            ::setenv("TZ", old_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // A copy would restore the zone a second time, possibly over a newer setting.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    bool had_ = false;
    std::string old_;
};

// googletest builds a new fixture object for each test, so files from one test cannot be seen by
// the next. A suite derives from this class and uses names relative to dir_.
class ProjectFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        // mkdtemp creates the folder and overwrites the six X's in this very string, so the buffer
        // must be writable and dir_ is taken from it only after the call.
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/nyx-project-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The name may include a subfolder, as in "real/f.xml", but nothing here creates that
    // subfolder.
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    std::string Write(const std::string& name, const std::string& text) const {
        const std::string path = Path(name);
        // The stream is a temporary that closes at the end of this statement, so the bytes are in
        // the file before the path is returned. An existing file is emptied first.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::string WriteGzip(const std::string& name, const std::string& text) const {
        const std::string path = Path(name);
        gzFile gz = gzopen(path.c_str(), "wb");
        gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
        // Closing writes out what zlib still buffers along with the gzip trailer; until then the
        // file is incomplete.
        gzclose(gz);
        return path;
    }

    // Gives the bytes exactly as stored, still compressed if they were. A file that cannot be
    // opened reads as an empty string, just like an empty file.
    static std::string Raw(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The file's XML, undoing gzip when it is compressed.
    static std::string Xml(const std::string& path) {
        // zlib hands through the bytes of a file without a gzip header unchanged, so one loop
        // serves both forms. It ends on 0 at the end of the file and on a negative result for an
        // error, keeping the text read so far.
        gzFile gz = gzopen(path.c_str(), "rb");
        std::string text;
        char buffer[65536];
        int n = 0;
        while ((n = gzread(gz, buffer, sizeof buffer)) > 0) text.append(buffer, n);
        gzclose(gz);
        return text;
    }

    static bool IsGzip(const std::string& path) {
        const std::string raw = Raw(path);
        // Looks for the two bytes that open every gzip stream. The size is tested first so that
        // shorter files are not indexed, and the casts matter where char is signed: there 0x8B
        // would read as -117 and never match.
        return raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0x1F &&
               static_cast<unsigned char>(raw[1]) == 0x8B;
    }

    // Lists the top level only, subfolders by name included. The order is whatever the file system
    // gives, so sort before comparing more than one name.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

    std::string dir_;
};

// One line per element, indented two spaces per level: the name, its attributes in order, and
// "= text" when the element holds text (blank text between elements is left out).
inline void OutlineOf(xmlNodePtr node, int depth, std::vector<std::string>& lines) {
    // Walks the siblings at one level and skips comments and text nodes, so neither gets a line of
    // its own.
    for (xmlNodePtr n = node; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        std::ostringstream line;
        line << std::string(2 * depth, ' ') << reinterpret_cast<const char*>(n->name);
        for (xmlAttrPtr a = n->properties; a != nullptr; a = a->next) {
            // The value comes back as a newly allocated string with entities resolved, which has
            // to be released with xmlFree.
            xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
            line << ' ' << reinterpret_cast<const char*>(a->name) << '='
                 << reinterpret_cast<const char*>(v);
            xmlFree(v);
        }
        // Text is shown only for elements without child elements. With no children at all, as in
        // an empty Company element, the line is the bare name without " = ".
        bool hasElements = false;
        for (xmlNodePtr c = n->children; c != nullptr; c = c->next) {
            if (c->type == XML_ELEMENT_NODE) hasElements = true;
        }
        if (!hasElements && n->children != nullptr) {
            xmlChar* text = xmlNodeGetContent(n);
            line << " = " << reinterpret_cast<const char*>(text);
            xmlFree(text);
        }
        lines.push_back(line.str());
        // The parent's line is already stored, so the outline runs in document order. A childless
        // element passes null here, which ends the recursion.
        OutlineOf(n->children, depth + 1, lines);
    }
}

inline std::vector<std::string> Outline(const std::string& path) {
    std::vector<std::string> lines;
    // The parser may not use the network, and blank nodes are dropped. A file that cannot be
    // parsed gives an empty outline, so a comparison with expected lines fails instead of the test
    // crashing.
    xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS);
    if (doc == nullptr) return lines;
    OutlineOf(xmlDocGetRootElement(doc), 0, lines);
    xmlFreeDoc(doc);
    return lines;
}

// The messages the kit logs while this lives (the suites switch logging off otherwise).
class LogLines {
  public:
    // The format is the message alone, without time or severity, which lets Has match from the
    // first character. The sink is in place before logging is switched on.
    LogLines() : sink_(boost::make_shared<Sink>()) {
        sink_->set_formatter(boost::log::expressions::stream << boost::log::expressions::smessage);
        boost::log::core::get()->add_sink(sink_);
        boost::log::core::get()->set_logging_enabled(true);
    }
    // Logging ends up off whatever it was before, so two of these should not overlap: the first to
    // end would silence the other.
    ~LogLines() {
        boost::log::core::get()->set_logging_enabled(false);
        boost::log::core::get()->remove_sink(sink_);
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    /// A line that begins with the text was logged.
    bool Has(const std::string& start) const {
        const std::vector<std::string>& lines = sink_->locked_backend()->lines;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    }

  private:
    // The front end formats each record and passes the finished text to consume, one call at a
    // time.
    struct Backend : boost::log::sinks::basic_formatted_sink_backend<char> {
        void consume(const boost::log::record_view&, const std::string& line) {
            lines.push_back(line);
        }
        std::vector<std::string> lines;
    };
    using Sink = boost::log::sinks::synchronous_sink<Backend>;
    boost::shared_ptr<Sink> sink_;
};

// Runs body in a child process of its own and gives its exit code; -1 when it did not exit
// (a crash). For what must not touch this process: its privileges, its memory limit.
inline int InChild(const std::function<int()>& body) {
    // Output still in the stdio buffers would be copied by fork and could appear twice, once from
    // each process.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // This code remains if body throws, so 100 should not be used as a result of body. The
        // catch keeps the exception from unwinding into the child's copy of the test runner.
        int code = 100;
        try {
            code = body();
        } catch (...) {
        }
        // _exit runs no destructors or exit handlers and flushes nothing, so the child cannot
        // remove the parent's test folder, but its output must be flushed by hand first.
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended, in which case it is simply
    // repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Only the low eight bits of an exit code survive, so body should return 0 to 255. Variables
    // it changes stay unchanged in this process.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Pieces of first-layout files.
inline std::string OldPoint(const char* sync, const char* f, const char* a, const char* p) {
    // The values are pasted in as given, with no escaping or number check, so a caller can also
    // build malformed points.
    return std::string("<imgPoint><SyncData>") + sync + "</SyncData><Frequency>" + f +
           "</Frequency><Amplitude>" + a + "</Amplitude><Phase>" + p + "</Phase></imgPoint>";
}

// The channel number is part of the element name: 2 gives a Channel2 element around the points.
inline std::string OldChannel(int c, const char* sync, const std::string& points) {
    const std::string n = "Channel" + std::to_string(c);
    return "<" + n + "><SyncType>" + sync + "</SyncType><ArrayOfImgPoint>" + points +
           "</ArrayOfImgPoint></" + n + ">";
}

inline std::string OldImage(const char* name, const std::string& numChannels,
                            const char* numPoints, const std::string& channels) {
    // Odd bits are true and even ones false, so bit0 is false and bit1 true. Read with bit0
    // lowest, the twelve bits make 0xAAA, or 2730.
    std::string bits;
    for (int b = 0; b < 12; ++b) {
        bits += "<bit" + std::to_string(b) + ">" + (b % 2 ? "true" : "false") + "</bit" +
                std::to_string(b) + ">";
    }
    // The channel and point counts are texts of their own, not counted from channels, so they can
    // disagree with the content.
    return std::string("<Image><ImageName>") + name + "</ImageName><ImageIndex>0</ImageIndex>" +
           "<NumChannels>" + numChannels + "</NumChannels><Description>desc " + name +
           "</Description><NumPoints>" + numPoints + "</NumPoints><SyncStyle>x</SyncStyle>" +
           "<SyncBitsDelayed>" + bits + "</SyncBitsDelayed>" + channels + "</Image>";
}

inline std::string OldEntry(const char* name, const char* rpts, const std::string& intOsc = "1") {
    return std::string("<SeqEntry><Name>") + name + "</Name><Rpts>" + rpts +
           "</Rpts><SyncDelInt>10000000</SyncDelInt><IntOscInt>" + intOsc +
           "</IntOscInt><ImgDelayInt>10000</ImgDelayInt><ClkDiv>2</ClkDiv></SeqEntry>";
}

// One image file of the given entries and images.
inline std::string OldFile(const std::string& format, const std::string& entries, int imageCount,
                           const std::string& images,
                           const std::string& created = "02/01/2020 10:30:00",
                           const std::string& description = "D") {
    // imageCount is likewise written as passed, whatever images holds. Modified is deliberately no
    // date, while Created can be chosen by the caller.
    return std::string("<?xml version=\"1.0\"?>\n<ImageProject>\n") +
           "<ImageFileCount>1</ImageFileCount><ImageProjectFormat>" + format +
           "</ImageProjectFormat>\n<ImageFile><ImageFileName>old</ImageFileName>" +
           "<Created>" + created + "</Created><Modified>nonsense</Modified>" +
           "<Author>A</Author><Company>C</Company><Revision>R</Revision>" + "<Description>" +
           description + "</Description><ClockType>int</ClockType><TriggerType>t</TriggerType>" +
           "<SequenceTable><ArrayOfSeqEntry>" + entries +
           "</ArrayOfSeqEntry><SequenceTermination>RepeatAll</SequenceTermination>" +
           "<SequenceTerminationIndex>6</SequenceTerminationIndex></SequenceTable>" +
           "<ImageTable><ImageCount>" + std::to_string(imageCount) + "</ImageCount>" + images +
           "</ImageTable></ImageFile>\n</ImageProject>\n";
}

}  // namespace projtest
