#include "connection/SettingsXml.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <memory>
#include <string>
#include <vector>

#include "connection/SettingsBounds.h"

namespace pt = boost::property_tree;

namespace Nyx {
namespace detail {

namespace {

void InitialiseLibxml() {
    // Once per process, before any thread parses.
    static const bool done = (xmlInitParser(), true);
    (void)done;
}

// Nothing is printed; the line of the last error is kept, the one that stopped the reader.
void KeepErrorLine(void* line, const char*, xmlParserSeverities, xmlTextReaderLocatorPtr where) {
    *static_cast<int*>(line) = xmlTextReaderLocatorLineNumber(where);
}

std::string Text(const xmlChar* s) {
    return s != nullptr ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

// The element's attributes, in document order, under "<xmlattr>"; the reader is left on the
// element.
void ReadAttributes(xmlTextReaderPtr reader, pt::ptree& element) {
    if (xmlTextReaderHasAttributes(reader) != 1) return;
    pt::ptree& attributes = element.push_back({"<xmlattr>", pt::ptree()})->second;
    while (xmlTextReaderMoveToNextAttribute(reader) == 1)
        attributes.push_back({Text(xmlTextReaderConstName(reader)),
                              pt::ptree(Text(xmlTextReaderConstValue(reader)))});
    xmlTextReaderMoveToElement(reader);
}

}  // namespace

bool ReadSettingsXml(std::string_view text, pt::ptree& tree, std::string& problem) {
    problem.clear();
    if (text.size() > kMaxSettingsFileBytes) {
        problem = "larger than any settings file";
        return false;
    }
    InitialiseLibxml();
    // Options: none that load a DTD, substitute entities, reach the network or lift the
    // parser's own limits.
    const std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)> owner(
        xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                           XML_PARSE_NONET),
        &xmlFreeTextReader);
    xmlTextReaderPtr reader = owner.get();
    if (reader == nullptr) {
        problem = "could not be read";
        return false;
    }
    int errorLine = 0;
    xmlTextReaderSetErrorHandler(reader, &KeepErrorLine, &errorLine);

    pt::ptree document;
    // The elements open at the reader's position, innermost last: never more than the bound.
    std::vector<pt::ptree*> open{&document};
    int read = 0;
    while ((read = xmlTextReaderRead(reader)) == 1) {
        switch (xmlTextReaderNodeType(reader)) {
            case XML_READER_TYPE_ELEMENT: {
                // The root stands at depth 0.
                if (static_cast<std::size_t>(xmlTextReaderDepth(reader)) >= kMaxXmlDepth) {
                    problem = "nested deeper than any settings file";
                    return false;
                }
                pt::ptree& element =
                    open.back()
                        ->push_back({Text(xmlTextReaderConstName(reader)), pt::ptree()})
                        ->second;
                ReadAttributes(reader, element);
                if (xmlTextReaderIsEmptyElement(reader) != 1) open.push_back(&element);
                break;
            }
            case XML_READER_TYPE_END_ELEMENT:
                if (open.size() > 1) open.pop_back();
                break;
            case XML_READER_TYPE_TEXT:
                open.back()->data() += Text(xmlTextReaderConstValue(reader));
                break;
            case XML_READER_TYPE_WHITESPACE:
            case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
            case XML_READER_TYPE_COMMENT:
                break;
            case XML_READER_TYPE_PROCESSING_INSTRUCTION:
                problem = "holds a processing instruction no settings file holds";
                return false;
            case XML_READER_TYPE_DOCUMENT_TYPE:
            case XML_READER_TYPE_CDATA:
                problem = "holds a declaration no settings file holds";
                return false;
            default:
                // Entities and the like come only with a DTD, which is refused above.
                problem = "holds a declaration no settings file holds";
                return false;
        }
    }
    if (read != 0) {
        problem = "not well-formed XML";
        if (errorLine > 0) problem += " (line " + std::to_string(errorLine) + ")";
        return false;
    }
    tree.swap(document);
    return true;
}

}  // namespace detail
}  // namespace Nyx
