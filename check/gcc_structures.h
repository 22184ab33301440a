#pragma once

#include "compiler_structures.h"
#include "image_view.h"

// GCC's unwind tables: the .eh_frame section that GCC and mingw-w64 link into
// a PE image (under a long section name that only the COFF string table
// spells out, so it is found by its contents). Each Frame Description Entry
// names the first byte and the length of a function, with a pointer that is
// relative to the entry itself, so the table holds even without
// relocations. A section is taken for one only when it parses whole: every
// record's length lands on the next, every CIE has a version, an
// augmentation and alignment factors GCC writes for x86, and every FDE points
// back at a CIE before it.
namespace tarvix::check {

StructureFindings FindGccStructures(const ImageView& view);

}  // namespace tarvix::check
