// The DDS script files on a synthesiser's file system: which synthesisers run them, finding
// them by name, removing and running them. Shared by the operations that keep their own scripts.
#pragma once

#include <cstddef>
#include <string>

namespace Nyx {

class NyxSynthesiser;
class NyxSystem;

namespace ScriptFiles {

/// Whether the synthesiser runs DDS scripts: "Nyx4" from firmware revision 57, "Nyx4b" and
/// "Nyx4c" from 68.
bool Supported(const NyxSynthesiser& synthesiser);

/// Whether the model is one of those that can run scripts, whatever its revision.
bool ScriptModel(const NyxSynthesiser& synthesiser);

/// Whether a stored name (as the table holds it, NUL-padded) matches `name` over its first
/// `length` characters, both cut or padded with NULs to that length.
bool NameMatches(const std::string& stored, const std::string& name, std::size_t length);

/// The first slot holding a script whose name begins with `name`; -1 when there is none.
int Find(const NyxSystem& system, const std::string& name);
bool Exists(const NyxSystem& system, const std::string& name);

/// Deletes every script whose name matches `name` over `length` characters. Failed deletions
/// are not reported: the callers go on either way.
void DeleteMatching(NyxSystem& system, const std::string& name, std::size_t length);

/// Runs the file in the slot (function code 14); true when the synthesiser accepted it.
bool Run(NyxSystem& system, int slot);

}  // namespace ScriptFiles

}  // namespace Nyx
