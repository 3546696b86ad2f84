// A private folder per test, and file helpers for the project-file suites.
#pragma once

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace projtest {

class ProjectFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/nyx-project-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    std::string Write(const std::string& name, const std::string& text) const {
        const std::string path = Path(name);
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::string WriteGzip(const std::string& name, const std::string& text) const {
        const std::string path = Path(name);
        gzFile gz = gzopen(path.c_str(), "wb");
        gzwrite(gz, text.data(), static_cast<unsigned>(text.size()));
        gzclose(gz);
        return path;
    }

    static std::string Raw(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The file's XML, undoing gzip when it is compressed.
    static std::string Xml(const std::string& path) {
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
        return raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0x1F &&
               static_cast<unsigned char>(raw[1]) == 0x8B;
    }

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
    for (xmlNodePtr n = node; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        std::ostringstream line;
        line << std::string(2 * depth, ' ') << reinterpret_cast<const char*>(n->name);
        for (xmlAttrPtr a = n->properties; a != nullptr; a = a->next) {
            xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
            line << ' ' << reinterpret_cast<const char*>(a->name) << '='
                 << reinterpret_cast<const char*>(v);
            xmlFree(v);
        }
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
        OutlineOf(n->children, depth + 1, lines);
    }
}

inline std::vector<std::string> Outline(const std::string& path) {
    std::vector<std::string> lines;
    xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS);
    if (doc == nullptr) return lines;
    OutlineOf(xmlDocGetRootElement(doc), 0, lines);
    xmlFreeDoc(doc);
    return lines;
}

}  // namespace projtest
