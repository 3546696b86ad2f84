/*
 * Adds up what a project holds and refuses it once an amount passes its limit. The counting
 * methods hand their amounts to Charge, which either adds to one running total or stores a refusal
 * text. That text is shared: after the first refusal each further call returns false and changes
 * nothing, so it keeps naming the first limit broken.
 */
#include <string>

#include "data/ProjectFile.h"

namespace Nyx {
namespace detail {

bool ProjectTally::Charge(std::uint64_t& total, std::int64_t count, std::uint64_t limit,
                          const char* what) {
    if (!refusal_.empty()) return false;
    if (count <= 0) return true;
    const auto n = static_cast<std::uint64_t>(count);
    // Written without total + n, which could wrap. With a limit of 10 and a total of 8, n = 2
    // passes (8 > 8 is false) and n = 3 is refused (8 > 7). Testing n > limit first keeps the
    // subtraction from going below zero.
    if (n > limit || total > limit - n) {
        refusal_ = "more than " + std::to_string(limit) + " " + what;
        return false;
    }
    total += n;
    return true;
}

bool ProjectTally::ImagePoints(std::int64_t points) {
    if (!refusal_.empty()) return false;
    // The limit on a single image comes before the shared total, so a refused image adds nothing
    // to it.
    if (points > 0 && static_cast<std::uint64_t>(points) > limits_.imagePoints) {
        refusal_ = "an image of " + std::to_string(points) + " points, more than the " +
                   std::to_string(limits_.imagePoints) + " of the largest image a unit holds";
        return false;
    }
    return Charge(points_, points, limits_.points, "image points in all");
}

bool ProjectTally::DefaultPoints(std::int64_t points) {
    return Charge(defaultPoints_, points, limits_.defaultPoints,
                  "points that the file names without giving them");
}

bool ProjectTally::Objects(std::int64_t count) {
    return Charge(objects_, count, limits_.objects,
                  "groups, images, sequence entries, compensation functions and points, and "
                  "tone-buffer entries");
}

bool ProjectTally::Text(std::size_t bytes) {
    return Charge(textBytes_, static_cast<std::int64_t>(bytes), limits_.textBytes,
                  "bytes of text (names, descriptions and the like)");
}

}  // namespace detail
}  // namespace Nyx
