#include "data/XmlPullReader.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace Nyx {
namespace detail {

namespace {

// libxml2's node types as its pull reader reports them.
constexpr int kElement = XML_READER_TYPE_ELEMENT;
constexpr int kText = XML_READER_TYPE_TEXT;
constexpr int kWhitespace = XML_READER_TYPE_WHITESPACE;
constexpr int kSignificantWhitespace = XML_READER_TYPE_SIGNIFICANT_WHITESPACE;
constexpr int kEndElement = XML_READER_TYPE_END_ELEMENT;

void InitialiseLibxml() {
    // Once per process, before any thread parses.
    static const bool done = (xmlInitParser(), true);
    (void)done;
}

// Parse errors come back as failed reads; nothing is printed.
void SilentErrors(void*, const char*, xmlParserSeverities, xmlTextReaderLocatorPtr) {}

// The file as the parser takes it in: gzip is undone here so that the bytes handed to the
// parser can be counted and bounded whatever the file's compression.
struct Source {
    gzFile gz = nullptr;
    std::uint64_t taken = 0;
    std::uint64_t maxBytes = 0;

    static int Read(void* context, char* buffer, int length) {
        auto* s = static_cast<Source*>(context);
        if (s->gz == nullptr || length < 0) return -1;
        const int n = gzread(s->gz, buffer, static_cast<unsigned>(length));
        if (n < 0) return -1;
        s->taken += static_cast<std::uint64_t>(n);
        return s->taken > s->maxBytes ? -1 : n;
    }
    static int Close(void* context) {
        static_cast<Source*>(context)->CloseFile();
        return 0;
    }
    void CloseFile() {
        if (gz != nullptr) gzclose(gz);
        gz = nullptr;
    }
};

bool IsTextNode(int type) {
    return type == kText || type == kWhitespace || type == kSignificantWhitespace;
}

}  // namespace

struct XmlPullReader::Impl {
    Source source;
    xmlTextReaderPtr reader = nullptr;

    ~Impl() {
        // Freeing the reader closes the source through its close callback.
        if (reader != nullptr) xmlFreeTextReader(reader);
        source.CloseFile();
    }
};

XmlPullReader::XmlPullReader(const std::string& path, std::uint64_t maxBytes)
    : p_(std::make_unique<Impl>()) {
    InitialiseLibxml();
    p_->source.maxBytes = maxBytes;
    p_->source.gz = gzopen(path.c_str(), "rb");
    if (p_->source.gz == nullptr) return;
    // Options: none that reach the network, load a DTD, substitute entities, process XIncludes
    // or lift the parser's size limits.
    p_->reader = xmlReaderForIO(&Source::Read, &Source::Close, &p_->source, path.c_str(),
                                "UTF-8", XML_PARSE_NONET);
    if (p_->reader == nullptr) {
        // libxml2 has closed the source already on this path.
        p_->source.gz = nullptr;
        return;
    }
    xmlTextReaderSetErrorHandler(p_->reader, &SilentErrors, nullptr);
}

XmlPullReader::~XmlPullReader() = default;

bool XmlPullReader::IsOpen() const {
    return p_->reader != nullptr;
}

bool XmlPullReader::Next() {
    return p_->reader != nullptr && xmlTextReaderRead(p_->reader) == 1;
}

int XmlPullReader::NodeType() const {
    return p_->reader != nullptr ? xmlTextReaderNodeType(p_->reader) : -1;
}

std::string XmlPullReader::Name() const {
    if (p_->reader == nullptr) return std::string();
    const xmlChar* name = xmlTextReaderConstName(p_->reader);
    return name != nullptr ? std::string(reinterpret_cast<const char*>(name)) : std::string();
}

bool XmlPullReader::IsEmptyElement() const {
    return p_->reader != nullptr && xmlTextReaderIsEmptyElement(p_->reader) == 1;
}

bool XmlPullReader::HasAttributes() const {
    return p_->reader != nullptr && xmlTextReaderHasAttributes(p_->reader) == 1;
}

std::uint64_t XmlPullReader::BytesTaken() const {
    return p_->source.taken;
}

namespace {

bool NameIs(xmlTextReaderPtr reader, const char* name) {
    const xmlChar* n = xmlTextReaderConstName(reader);
    return n != nullptr && std::strcmp(reinterpret_cast<const char*>(n), name) == 0;
}

// Moves past text nodes to the next other node.
bool NextNonText(xmlTextReaderPtr reader) {
    for (;;) {
        if (xmlTextReaderRead(reader) != 1) return false;
        if (!NameIs(reader, "#text")) return true;
    }
}

}  // namespace

bool XmlPullReader::SeekStartElement(const char* name) {
    if (p_->reader == nullptr || !NextNonText(p_->reader)) return false;
    return xmlTextReaderNodeType(p_->reader) == kElement && NameIs(p_->reader, name);
}

bool XmlPullReader::SeekEndElement(const char* name) {
    if (p_->reader == nullptr || !NextNonText(p_->reader)) return false;
    return xmlTextReaderNodeType(p_->reader) == kEndElement && NameIs(p_->reader, name);
}

bool XmlPullReader::ReadElementText(const char* name, std::string& text) {
    if (!SeekStartElement(name)) return false;
    // An empty text is written as an element with nothing inside; a hand-made file may use the
    // short form.
    if (IsEmptyElement()) {
        text.clear();
        return true;
    }
    if (xmlTextReaderRead(p_->reader) != 1) return false;
    const int type = xmlTextReaderNodeType(p_->reader);
    if (type == kEndElement && NameIs(p_->reader, name)) {
        text.clear();
        return true;
    }
    // Text of white space alone is still the element's text.
    if (!IsTextNode(type)) return false;
    const xmlChar* value = xmlTextReaderConstValue(p_->reader);
    if (value == nullptr) return false;
    text.assign(reinterpret_cast<const char*>(value));
    return SeekEndElement(name);
}

bool XmlPullReader::ReadElementInt(const char* name, int& value, int base) {
    std::string text;
    return ReadElementText(name, text) && ParseXmlInt(text, base, value);
}

bool XmlPullReader::ReadElementDouble(const char* name, double& value) {
    std::string text;
    return ReadElementText(name, text) && ParseXmlDouble(text, value);
}

bool XmlPullReader::ReadElementBool(const char* name, bool& value) {
    std::string text;
    if (!ReadElementText(name, text)) return false;
    if (text == "true") {
        value = true;
        return true;
    }
    if (text == "false") {
        value = false;
        return true;
    }
    return false;
}

bool XmlPullReader::ReadAttributeText(const char* name, std::string& text) {
    if (!HasAttributes()) return false;
    xmlChar* value = xmlTextReaderGetAttribute(p_->reader, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr) return false;
    text.assign(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return true;
}

bool XmlPullReader::ReadAttributeInt(const char* name, int& value, int base) {
    std::string text;
    return ReadAttributeText(name, text) && ParseXmlInt(text, base, value);
}

bool XmlPullReader::ReadAttributeDouble(const char* name, double& value) {
    std::string text;
    return ReadAttributeText(name, text) && ParseXmlDouble(text, value);
}

bool ParseXmlInt(const std::string& text, int base, int& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(begin, &end, base);
    if (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

bool ParseXmlDouble(const std::string& text, double& value) {
    // A plain decimal, as every writer of these files gives, is read without the C library's
    // locale and prefix handling; the result is the same correctly rounded value. Anything else
    // (white space, a sign of +, hexadecimal, a value out of range) takes the full path below.
    const char* first = text.c_str();
    const char* last = first + text.size();
    const char* digits = first != last && *first == '-' ? first + 1 : first;
    if (digits != last && *digits >= '0' && *digits <= '9' &&
        !(*digits == '0' && digits + 1 != last && (digits[1] == 'x' || digits[1] == 'X'))) {
        double v = 0.0;
        const auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc()) {
            value = v;
            return true;
        }
    }
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    // Files carry a decimal point whatever the process's locale says.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const double v = cLocale != static_cast<locale_t>(nullptr) ? strtod_l(begin, &end, cLocale)
                                                              : std::strtod(begin, &end);
    if (end == begin) return false;
    // Overflow has no value; an underflow keeps the tiny or zero result.
    if (errno == ERANGE && std::isinf(v)) return false;
    value = v;
    return true;
}

}  // namespace detail
}  // namespace Nyx
