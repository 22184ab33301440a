/* The sample programs' checks: each prints a result beside "ok" or
   "MISMATCH" and counts the mismatches in `failures`. Included by one source
   file of each program. */
#ifndef TARVIX_SAMPLE_CHECKS_H
#define TARVIX_SAMPLE_CHECKS_H

#include <math.h>
#include <stdio.h>

static int failures;

static void check_real(const char *name, double got, double want) {
    double scale = fabs(want) > 1.0 ? fabs(want) : 1.0;
    int ok = fabs(got - want) <= 1e-12 * scale;
    printf("%-24s %.9f %s\n", name, got, ok ? "ok" : "MISMATCH");
    if (!ok) {
        printf("%-24s %.9f expected\n", "", want);
        ++failures;
    }
}

static void check_int(const char *name, long long got, long long want) {
    int ok = got == want;
    printf("%-24s %lld %s\n", name, got, ok ? "ok" : "MISMATCH");
    if (!ok) {
        printf("%-24s %lld expected\n", "", want);
        ++failures;
    }
}

#endif
