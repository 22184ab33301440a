#pragma once

#include "compiler_structures.h"
#include "image_view.h"

// Tables of virtual methods in an image's data: a COM interface's method
// table begins with IUnknown's QueryInterface, AddRef and Release (the COM
// binary standard), and the classes that implement several interfaces, or
// derive from one base without overriding its first virtual methods, share
// those first entries. So where two or more tables of code addresses in the
// data sections begin with the same three different addresses, each is a
// method table: every entry up to the next such table, or to the first
// value that is no code address, is a method. Delphi's typed-constant
// interface tables (Generics.Defaults' comparers), C++ vtables and COM
// objects of any compiler are found alike; a lone table is not.
namespace tarvix::check {

StructureFindings FindSharedVtables(const ImageView& view);

}  // namespace tarvix::check
