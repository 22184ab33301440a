/* Third Tarvix sample program: calls the routines of x87fixed_routines.asm,
   which keep their data inside the code section as older compilers did, and
   checks each result against a value computed here. The program is linked at
   the fixed base 0x00400000 without base relocations. The output is the same
   before and after Tarvix has replaced the real FWAITs with NOPs; a 9B byte
   of data turned into 90 changes a string, a constant, a record or a method
   pointer, and the program computes wrong results or crashes. The exit status
   is 0 when every result matches. */
#include <math.h>
#include <stdio.h>
#include <string.h>

double x87fix_direct(double a, double b);
double x87fix_switch(int k, double x);
const char *x87fix_name(int k);
double x87fix_scaled(double x);
double x87fix_scaled2(double x);
double x87fix_root(double x);
double x87fix_record_ratio(void);
const char *x87fix_inline_text(void);
double x87fix_virtual(int object, int slot);

#include "sample_checks.h"

/* The constants inside the routines' code, as their bytes give them. */
#define SCALE 0x1.bc9d9p-6           /* 3F9BC9D9 00000000 */
#define OFFSET 0x1.8137ddb2p+0       /* extended 3FFF C09BEED9 00000000 */
#define OFFSET2 0x1.013793bcp+1      /* extended 4000 809BC9DE 00000000 */
#define SCALE2 0x1.bc1dcp-6          /* 3F9BC1DC 00000000 */
#define ROOT_FACTOR 0x1.bd8ddp+10    /* 409BD8DD 00000000 */

static void check_text(const char *name, const char *got, const char *want) {
    check_int(name, strcmp(got, want) == 0, 1);
}

int main(void) {
    printf("x87fixed: a fixed-base program with data inside its code\n");
    check_real("direct(1.5, 2.5)", x87fix_direct(1.5, 2.5), 6.0);
    check_real("switch(0, 6.25)", x87fix_switch(0, 6.25), 2.5);
    check_real("switch(1, 1.5)", x87fix_switch(1, 1.5), 3.0);
    check_real("switch(2, -4)", x87fix_switch(2, -4.0), 4.0);
    check_real("switch(3, 0.75)", x87fix_switch(3, 0.75), -0.75);
    check_real("switch(9, 0.5)", x87fix_switch(9, 0.5), 0.5);
    check_text("name(0)", x87fix_name(0), "Fu\xDF:\x9B 30 cm");
    check_text("name(1)", x87fix_name(1), "12 \xD8RE\x9B pro St\xFC" "ck");
    check_text("name(2)", x87fix_name(2), "\xD8resund");
    check_text("name(3)", x87fix_name(3), "Stra\xDF" "e");
    check_real("scaled(100)", x87fix_scaled(100.0), 100.0 * SCALE + OFFSET);
    check_real("scaled2(-1)", x87fix_scaled2(-1.0), (-1.0 + OFFSET2) * SCALE2);
    check_real("root(6.25)", x87fix_root(6.25), 2.5 * ROOT_FACTOR);
    check_real("record_ratio()", x87fix_record_ratio(), 221.0 / 155.0);
    check_text("inline_text()", x87fix_inline_text(), "Mit freundlichen Gr\xFC\xDF" "en\x9B");
    check_real("virtual(0, 0)", x87fix_virtual(0, 0), 9.0);
    check_real("virtual(0, 1)", x87fix_virtual(0, 1), 12.0);
    check_real("virtual(1, 0)", x87fix_virtual(1, 0), 4.0);
    check_real("virtual(1, 1)", x87fix_virtual(1, 1), 2.0 * sqrt(2.0));
    printf("x87fixed: %s\n", failures == 0 ? "all results ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
