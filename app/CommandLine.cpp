/*
 * Turns the program's arguments into one decision (run, help or refused) and holds the texts
 * printed for the last two. Parsing makes two passes: the first looks only for a help request, the
 * second reads options from left to right and stops at the first one it cannot accept. Nothing is
 * printed or started during parsing; the caller acts on the returned action.
 */
#include "CommandLine.h"

namespace Nyx::App {

namespace {

bool IsHelp(const std::string& arg) {
    return arg == "--help" || arg == "-h";
}

// Starts from a fresh CommandLine, so a routine accepted earlier in the arguments does not travel
// with the refusal.
CommandLine Refuse(std::string why) {
    CommandLine line;
    line.action = CommandLine::Action::Refused;
    line.refusal = std::move(why);
    return line;
}

// The quotes keep an empty argument visible in the message, as "".
std::string Quoted(const std::string& arg) {
    return "\"" + arg + "\"";
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
    // Help wins wherever it stands: a user who asks for it gets it, whatever else was typed.
    for (const std::string& arg : args) {
        if (IsHelp(arg)) {
            CommandLine line;
            line.action = CommandLine::Action::Help;
            return line;
        }
    }
    // The defaults stand for an empty argument list: action Run and no routine.
    CommandLine line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--test") {
            // A routine is set only after its name was found, so a set value here means an earlier
            // --test was accepted.
            if (line.routine) return Refuse("--test is given more than once");
            if (i + 1 == args.size()) return Refuse("--test needs the name of a routine");
            // Steps past the name so the loop does not read it again as an argument; the check
            // above keeps the index in range. Whatever follows is taken as the name: "--test
            // --foo" is refused as an unknown routine, not as an unknown option.
            const std::string& name = args[++i];
            line.routine = FindRoutine(name);
            if (!line.routine) return Refuse("no test routine is named " + Quoted(name));
        } else if (!arg.empty() && arg[0] == '-') {
            return Refuse("unknown option " + Quoted(arg));
        } else {
            return Refuse("unexpected argument " + Quoted(arg) +
                          ": the program takes no unit or file names (it scans for units)");
        }
    }
    return line;
}

void PrintUsage(std::ostream& out, const std::string& program) {
    out << "usage: " << program << " [--test <routine>]\n"
        << "Scans for units, lets you pick one, shows what it is and sets its clock output;\n"
        << "with --test, runs one of the kit's test routines on it instead.\n"
        << "routines: " << RoutineNames() << std::endl;
}

// The exit codes are printed from the enum and the routine names come with the usage text, but
// folders, log names and defaults are fixed text here and have to be edited when the behaviour
// they describe changes.
void PrintHelp(std::ostream& out, const std::string& program) {
    PrintUsage(out, program);
    out << "\n"
        << "What a scan reaches:\n"
        << "  Every connection module whose <scan> is true in connection.xml (all four at first).\n"
        << "  The FTDI and Cypress USB scans open every USB device with the kit's ids, and the\n"
        << "  RS-422 scan opens every serial port that has a device behind it (USB units need\n"
        << "  access to their devices, RS-422 units membership of the dialout group). The\n"
        << "  Ethernet scan broadcasts on every network interface that is up: run it only on a\n"
        << "  network where that is welcome, or inside an isolated network namespace (such as\n"
        << "  `unshare -rn` with a veth pair to the unit) where nothing it sends leaves. A\n"
        << "  namespace keeps the broadcasts in, not the serial and USB devices: set\n"
        << "  <scan>false</scan> for the modules you do not use.\n"
        << "\n"
        << "Settings folder:\n"
        << "  $XDG_DATA_HOME/Orvane/Nyx_SDK (else ~/.local/share/Orvane/Nyx_SDK), made on the\n"
        << "  first run with connection.xml (which modules scan; their time-outs, in\n"
        << "  milliseconds) and logging.ini. Set XDG_DATA_HOME to use another folder.\n"
        << "\n"
        << "Log:\n"
        << "  nyxlog_00000.log, nyxlog_00001.log, ... in $TMPDIR (else /tmp), or in the folder\n"
        << "  that FileName names in logging.ini. Only errors are logged at first, and no file\n"
        << "  appears until something is. To log more, set Filter=\"%Severity% >= info\" (or\n"
        << "  warning, debug, trace) in the [Core] section of logging.ini; delete logging.ini\n"
        << "  to get the defaults back.\n"
        << "\n"
        << "Exit codes:\n"
        << "  " << kExitDone
        << "  the dialogue ended (also when no unit was found or the input ended), or the\n"
        << "     test routine passed\n"
        << "  " << kExitFailed
        << "  the test routine failed or no unit was chosen for it, or the kit could not\n"
        << "     start (its settings folder could not be made)\n"
        << "  " << kExitBadArguments << "  an unknown option, routine or argument: nothing was scanned"
        << std::endl;
}

}  // namespace Nyx::App
