#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "compiler_structures.h"
#include "image_view.h"
#include "x86_decoder.h"

// The structures that Delphi, and C++Builder for its Delphi-style classes,
// write into the code section of a 32-bit program (layouts in
// delphi_structures.cpp, each beside the source it follows):
// - class VMTs: found by their self pointer, accepted once the class name is
//   a Pascal string of a name, the instance size is plausible, every
//   standard virtual method is a code address, the other header pointers
//   lie in the image and the parent chain ends at TObject through VMTs
//   accepted in the same way. The code they name: the standard virtual
//   methods and the class's own ones after the VMT, up to the next structure;
//   the published and extended-RTTI methods, the dynamic (message) methods,
//   the interface stubs, and the property getters and setters of the class's
//   type information;
// - the unit initialisation table that the entry point hands to the start-up
//   code: a count and the units' initialisation and finalisation procedures;
// - the handler stubs of try blocks, and the class tables of try ... except
//   on E: ... blocks, in a program that has Delphi's classes.
namespace tarvix::check {

// What follows the 5-byte JMP of a handler stub: the run-time library's
// handler that it jumps to decides. try ... finally and try ... except put
// more code there, try ... except on E: ... a table of classes and handlers.
enum class HandlerTail : std::uint8_t { kUnknown, kCode, kClassTable };

struct DelphiStructures {
    // The accepted VMTs, as the RVAs that a class reference holds; sorted.
    std::vector<std::uint32_t> vmts;
    StructureFindings findings;
    // By the JMP target of handler stubs, what follows such stubs; sorted.
    std::vector<std::pair<std::uint32_t, HandlerTail>> handler_tails;

    // What follows the handler stub at `stub`, if it is one.
    HandlerTail TailOf(const ImageView& view, std::uint32_t stub) const;
    // The class table after the handler stub at `stub`: its handlers and
    // its bytes; nullopt when the bytes there are no such table.
    std::optional<RvaSpan> ReadClassTable(const ImageView& view, std::uint32_t stub,
                                          std::vector<std::uint32_t>& handlers) const;
};

DelphiStructures FindDelphiStructures(const ImageView& view, const X86Decoder& decoder);

// PUSH handler / PUSH FS:[reg] / MOV FS:[reg],ESP: the address of the
// handler of the exception frame whose set-up starts with the PUSH at
// `bytes`, or nullopt.
std::optional<std::uint32_t> HandlerOfExceptionFrame(std::span<const std::uint8_t> bytes);

// MOV FS:[reg],reg2 (not ESP): the instruction at `bytes` unlinks an
// exception frame; a PUSH of an address right after it names the code that
// the RET at the end of a finally block returns to.
bool UnlinksExceptionFrame(std::span<const std::uint8_t> bytes);

}  // namespace tarvix::check
