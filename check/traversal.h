#pragma once

#include <cstdint>
#include <span>

#include "code_map.h"
#include "pe_layout.h"

// Follows the code of a PE image from what the file names as code, and then
// from addresses found by scanning the image (speculation), into a CodeMap.
//
// Rules that keep data out of the code:
// - a run of straight-line code ends at a RET, a JMP, an INT3 or UD2, and at
//   every direct CALL: the bytes after a call are code only once the callee
//   is known to return (a RET reachable from its entry, or a tail jump to a
//   function that returns). A call through memory or a register returns,
//   unless it goes through the import slot of a function that never returns
//   (no_return_imports.h); a callee whose first instruction takes its return
//   address off the stack never returns to the byte after the call;
// - a jump table's length comes from the CMP reg,N and JA/JAE right before
//   the JMP [reg*4+table]; without them its entries are read while they are
//   relocated addresses, and in a file without relocations not at all;
// - a memory operand at an absolute address marks as data exactly the bytes
//   its own size covers;
// - a run that meets bytes that do not decode, an instruction compilers do
//   not emit (instruction_effects.h), an instruction already decoded at
//   another boundary or bytes read as data is no code: it is dropped back to
//   where it was reached from, and what it asked for is never done.
// Speculation: an aligned dword anywhere in the file whose value is an
// address in an executable section, not inside code or data already known,
// starts a speculative unit (its runs and what they call and branch to).
// The unit is kept whole, its code marked speculative, only when every run
// ends as a function's code ends (RET, JMP, a call) and none conflicts with
// code or data known before; otherwise none of it is kept.
namespace tarvix::check {

// The layout of the image is read by the PE layer.
using pe::PELayout;
using pe::ReadPELayout;
using pe::Section;

CodeMap TraceCode(std::span<const std::uint8_t> image, const PELayout& layout,
                  TraversalStats& stats);

}  // namespace tarvix::check
