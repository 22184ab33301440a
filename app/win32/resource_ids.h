#pragma once

// Resource identifiers, shared by tarvix.rc and the code: plain macros, as
// the resource compiler reads this file too.
#define TARVIX_APPLICATION_ICON 1
// The button pictures: 32 x 16 strips, the normal state left, the disabled
// one right.
#define TARVIX_INPUT_FILE_PICTURE 201
#define TARVIX_OUTPUT_FILE_PICTURE 202
#define TARVIX_GO_PICTURE 203
#define TARVIX_EXIT_PICTURE 204
