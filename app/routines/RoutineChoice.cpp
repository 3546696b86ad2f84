/*
 * Maps a routine name to a callable that makes its own test data and runs the matching test. A
 * lookup only builds the callable: the data is generated and the system used when the caller
 * invokes it, so an unknown name is found out before either happens. Each branch that reaches the
 * end has set the callable, so a returned choice can be run.
 */
#include "routines/RoutineChoice.h"

#include "routines/TestCompensationTableDownload.h"
#include "routines/TestData.h"
#include "routines/TestEEPROMLoop.h"
#include "routines/TestImageDownload.h"
#include "routines/TestSequenceDownload.h"
#include "routines/TestToneBufferDownload.h"

namespace Nyx::App {

namespace {

bool RunSequence(NyxSystem& system, std::ostream& out, bool fast) {
    const Image image = MakeTestImage();
    // The entries are built from the image, so it comes first, and both locals live until the
    // routine has returned.
    const ImageSequence sequence = MakeTestSequence(image);
    return TestSequenceDownload(system, sequence, fast, out);
}

}  // namespace

std::optional<RoutineChoice> FindRoutine(const std::string& name) {
    using Run = std::function<bool(NyxSystem&, std::ostream&)>;
    Run run;
    if (name == "image") {
        run = [](NyxSystem& s, std::ostream& out) {
            const Image image = MakeTestImage();
            return TestImageDownload(s, image, out);
        };
    } else if (name == "comp-table") {
        run = [](NyxSystem& s, std::ostream& out) {
            const CompensationTable table = MakeTestCompensationTable(s);
            return TestCompensationTableDownload(s, table, out);
        };
    } else if (name.size() == 12 && name.compare(0, 11, "comp-table-") == 0 && name[11] >= '1' &&
               name[11] <= '4') {
        // In "comp-table-3" index 11 holds '3', which gives channel 3; "comp-table-5" and
        // "comp-table-12" fail the tests above and end as unknown names.
        const int channel = name[11] - '0';
        // Captured by value, because the callable outlives this local.
        run = [channel](NyxSystem& s, std::ostream& out) {
            const CompensationTable table = MakeTestCompensationTable(s);
            return TestCompensationTableDownload(s, RFChannel(channel), table, out);
        };
    } else if (name == "tone-buffer") {
        run = [](NyxSystem& s, std::ostream& out) {
            ToneBuffer buffer = MakeTestToneBuffer();
            return TestToneBufferDownload(s, buffer, out);
        };
    } else if (name == "sequence" || name == "sequence-fast") {
        const bool fast = name == "sequence-fast";
        run = [fast](NyxSystem& s, std::ostream& out) { return RunSequence(s, out, fast); };
    } else if (name == "eeprom-loop") {
        run = [](NyxSystem& s, std::ostream& out) { return TestEEPROMLoop(s, out); };
    } else {
        return std::nullopt;
    }
    return RoutineChoice{name, std::move(run)};
}

const char* RoutineNames() {
    return "image, comp-table, comp-table-1 .. comp-table-4, tone-buffer, sequence, "
           "sequence-fast, eeprom-loop";
}

}  // namespace Nyx::App
