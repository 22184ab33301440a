/* Second Tarvix sample program: calls the routines of x87mixed_routines.asm,
   each reached in its own way (a direct call, a function-pointer table, a
   jump table, the program's export, a lone function pointer), prints their
   results and checks each against a value computed in C. The output is the
   same before and after Tarvix has replaced the real FWAITs with NOPs; the
   9B bytes that are not FWAITs must stay, or the program computes wrong
   results. The exit status is 0 when every result matches. */
#include <math.h>
#include <stdio.h>
#include <windows.h>

double x87mix_direct(double a, double b);
double x87mix_apply(int which, double x);
double x87mix_switch(int k, double x);
int x87mix_ordered(double a, double b);
int x87mix_call_twice(int v);
int x87mix_sum_to(int n);
int x87mix_magic(void);
int x87mix_offset(int v);
int x87mix_table_word(void);
int x87mix_table_word2(void);

/* Set in the routines' .data; the only reference to x87mix_by_pointer. */
extern double (*x87mix_pointer)(double);

typedef double (*unary_fn)(double);

#include "sample_checks.h"

int main(void) {
    /* By name from the export table, so that no call or relocation names it. */
    unary_fn exported = (unary_fn)(void (*)(void))GetProcAddress(GetModuleHandleA(NULL),
                                                                "x87mix_exported");

    printf("x87mixed: real FWAITs reached five ways, and 9B bytes that are not FWAITs\n");
    check_real("direct(3, 4)", x87mix_direct(3.0, 4.0), 13.0);
    check_real("apply(0, -1.5)", x87mix_apply(0, -1.5), 2.25);
    check_real("apply(1, 2.5)", x87mix_apply(1, 2.5), -2.5);
    check_real("switch(0, 6.25)", x87mix_switch(0, 6.25), 2.5);
    check_real("switch(1, 1.5)", x87mix_switch(1, 1.5), 3.0);
    check_real("switch(2, -4)", x87mix_switch(2, -4.0), 4.0);
    check_real("switch(3, 2.75)", x87mix_switch(3, 2.75), 3.0);
    check_real("switch(7, 0.5)", x87mix_switch(7, 0.5), 0.5);
    if (exported == NULL) {
        printf("%-24s not found by GetProcAddress\n", "exported");
        ++failures;
    } else {
        check_real("exported(-2)", exported(-2.0), -8.0);
    }
    check_real("by_pointer(4)", x87mix_pointer(4.0), 10.0);
    check_int("ordered(1, 2)", x87mix_ordered(1.0, 2.0), 1);
    check_int("ordered(nan, 2)", x87mix_ordered(NAN, 2.0), 0);
    check_int("call_twice(14)", x87mix_call_twice(14), 42);
    check_int("sum_to(10)", x87mix_sum_to(10), 55);
    check_int("sum_to(0)", x87mix_sum_to(0), 0);
    check_int("magic()", x87mix_magic(), 0x009BE8D9);
    check_int("offset(7)", x87mix_offset(7), 0x009BC0D9 + 7);
    check_int("table_word()", x87mix_table_word(), 0x009BEED9);
    check_int("table_word2()", x87mix_table_word2(), 0x009BEBD9);
    printf("x87mixed: %s\n", failures == 0 ? "all results ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
