#include "nyx/data/ImageProject.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <limits>

#include "data/ProjectFile.h"
#include "data/XmlPullReader.h"
#include "messages/privateutil.h"

namespace Nyx {

namespace {

// Node types of the pull reader that may stand before the root element.
constexpr int kElementNode = 1;
constexpr int kCommentNode = 8;
constexpr int kWhitespaceNode = 13;
constexpr int kSignificantWhitespaceNode = 14;

// A decimal at text[pos...]; end receives the position after it.
bool LeadingInt(const std::string& text, std::size_t pos, int& value, std::size_t& end) {
    if (pos >= text.size()) return false;
    const char* begin = text.c_str() + pos;
    char* stop = nullptr;
    errno = 0;
    const long long v = std::strtoll(begin, &stop, 10);
    if (stop == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    end = pos + static_cast<std::size_t>(stop - begin);
    return true;
}

// "v%d.%d": the first character is skipped whatever it is, and one character separates the two
// numbers. A text without a minor number is not a version.
bool ParseVersion(const std::string& text, int& major, int& minor) {
    std::size_t end = 0;
    if (!LeadingInt(text, 1, major, end)) return false;
    std::size_t ignored = 0;
    return LeadingInt(text, end + 1, minor, ignored);
}

}  // namespace

struct ImageProject::Impl {
    explicit Impl(std::time_t now)
        : groups("[no name]", now),
          functions("[no name]", now),
          toneBuffers("[no name]", now),
          freeImages("", now, now) {
        freeImages.Name() = "Free Images";
    }

    TrackedList<ImageGroup> groups;
    TrackedList<CompensationFunction> functions;
    TrackedList<ToneBuffer> toneBuffers;
    ImageGroup freeImages;
};

ImageProject::ImageProject() : p_(std::make_unique<Impl>(std::time(nullptr))) {}

ImageProject::ImageProject(const std::string&) : ImageProject() {}

ImageProject::~ImageProject() = default;

TrackedList<ImageGroup>& ImageProject::ImageGroups() {
    return p_->groups;
}
const TrackedList<ImageGroup>& ImageProject::ImageGroups() const {
    return p_->groups;
}
TrackedList<CompensationFunction>& ImageProject::CompensationFunctions() {
    return p_->functions;
}
const TrackedList<CompensationFunction>& ImageProject::CompensationFunctions() const {
    return p_->functions;
}
TrackedList<ToneBuffer>& ImageProject::ToneBuffers() {
    return p_->toneBuffers;
}
const TrackedList<ToneBuffer>& ImageProject::ToneBuffers() const {
    return p_->toneBuffers;
}
ImageGroup& ImageProject::FreeImages() {
    return p_->freeImages;
}
const ImageGroup& ImageProject::FreeImages() const {
    return p_->freeImages;
}

void ImageProject::Clear() {
    p_->functions.clear();
    p_->groups.clear();
    p_->toneBuffers.clear();
    p_->freeImages.Clear();
}

bool ImageProject::Save(const std::string& fileName) const {
    try {
        return detail::WriteProjectFile(*this, fileName);
    } catch (const std::exception& e) {
        // Out of memory or a failing random source for a UUID: the old file is still in place.
        NYX_LOG(error) << "Project not saved to " << fileName << ": " << e.what();
        return false;
    }
}

bool ImageProject::Load(const std::string& fileName) {
    return detail::ReadProjectFile(*this, fileName);
}

namespace detail {

namespace {

bool Parse(XmlPullReader& reader, int major, int minor, ImageProject& project,
           ProjectTally& tally) {
    switch (major) {
        case 1: return ReadFirstLayoutBody(reader, project, tally);
        case 2: return ReadProjectBody(reader, minor, project, tally);
        default: return false;
    }
}

}  // namespace

bool ReadProjectFile(ImageProject& project, const std::string& path, const ProjectLimits& limits) {
    const auto fail = [&path](const char* why) {
        NYX_LOG(error) << "Project not loaded from " << path << ": " << why;
        return false;
    };
    constexpr const char* kNotProject = "it is not a project file";
    try {
        // The XML is not bounded in bytes: what the load builds is (ProjectTally), and the
        // parser streams, holding no more of the file than the node it stands on.
        XmlPullReader reader(path, std::numeric_limits<std::uint64_t>::max());
        if (!reader.IsOpen()) return fail("it could not be opened");
        project.Clear();

        // The root element, after at most a comment and white space: a document type
        // declaration or any other node there is not a project file.
        for (;;) {
            if (!reader.Next()) return fail(kNotProject);
            const int type = reader.NodeType();
            if (type == kElementNode) break;
            if (type != kCommentNode && type != kWhitespaceNode &&
                type != kSignificantWhitespaceNode) {
                return fail(kNotProject);
            }
        }
        if (reader.Name() != "ImageProject") return fail(kNotProject);

        int major = 1;
        int minor = 0;
        if (reader.HasAttributes()) {
            std::string version;
            if (!reader.ReadAttributeText("version", version) ||
                !ParseVersion(version, major, minor)) {
                return fail("its version is not one this kit reads");
            }
        }
        ProjectTally tally(limits);
        const bool ok = Parse(reader, major, minor, project, tally);
        if (!tally.Refusal().empty()) {
            NYX_LOG(error) << "Project not loaded from " << path << ": it holds "
                           << tally.Refusal();
        } else if (!ok) {
            fail(major == 1 || major == 2 ? "its content is not well formed"
                                          : "its version is not one this kit reads");
        }
        return ok;
    } catch (const std::exception& e) {
        // Out of memory, or a container's random source failing: the load has failed.
        NYX_LOG(error) << "Project not loaded from " << path << ": " << e.what();
        return false;
    }
}

}  // namespace detail

}  // namespace Nyx
