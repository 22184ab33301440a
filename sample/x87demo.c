/* Tarvix sample program: calls the x87 routines of x87_routines.asm, prints
   their results and checks each against a value computed in C. The output is
   the same before and after Tarvix has replaced the FWAITs with NOPs; the exit
   status is 0 when every result matches. */
#include <math.h>
#include <stdio.h>

/* Feeds fixed arguments to each assembly routine and hands the results to check_real or check_int,
   which share the counter `failures`. A mismatch does not stop the run: main goes through every
   check and only then turns the counter into the exit status. These prototypes are the only
   statement of the argument types and order on the C side, and the compiler cannot compare them
   with the assembly. */
double x87_hypot(double a, double b);
double x87_circle_area(double r);
double x87_exp(double x);
int x87_trunc(double x);
int x87_compare(double a, double b);
double x87_max(double a, double b);
int x87_less(double a, double b);
double x87_sum_ints(const int *v, int n);
double x87_sum_floats(const float *v, int n);
double x87_poly(const double *c, int n, double x);
double x87_average3(int a, int b, int c);
long long x87_half_int64(long long v);
double x87_atan2_deg(double y, double x);
double x87_fmod(double a, double b);
double x87_sin_plus_cos(double x);
double x87_neg_abs(double x);

#include "sample_checks.h"

int main(void) {
    static const int ints[] = {7, -2, 40, 1000, -5};
    static const float floats[] = {0.5f, 1.25f, -3.0f, 8.0f};
    static const double coeffs[] = {1.0, -2.0, 0.5, 3.0}; /* 1 - 2x + x^2/2 + 3x^3 */
    const double pi = 3.14159265358979323846;

    printf("x87demo: x87 routines with an FWAIT after each instruction\n");
    check_real("hypot(3, 4)", x87_hypot(3.0, 4.0), 5.0);
    check_real("hypot(1.5, -2)", x87_hypot(1.5, -2.0), 2.5);
    check_real("circle_area(2)", x87_circle_area(2.0), 4.0 * pi);
    check_real("exp(1)", x87_exp(1.0), exp(1.0));
    check_real("exp(-3.5)", x87_exp(-3.5), exp(-3.5));
    check_int("trunc(7.9)", x87_trunc(7.9), 7);
    /* Together with 7.9 this fixes rounding toward zero: rounding to nearest would give 8 and -8,
       rounding down 7 and -8. */
    check_int("trunc(-7.9)", x87_trunc(-7.9), -7);
    check_int("compare(1, 2)", x87_compare(1.0, 2.0), -1);
    check_int("compare(2, 2)", x87_compare(2.0, 2.0), 0);
    check_int("compare(3, 2)", x87_compare(3.0, 2.0), 1);
    check_real("max(-1, 4.5)", x87_max(-1.0, 4.5), 4.5);
    check_real("max(9, 4.5)", x87_max(9.0, 4.5), 9.0);
    check_int("less(1, 2)", x87_less(1.0, 2.0), 1);
    check_int("less(2, 1)", x87_less(2.0, 1.0), 0);
    check_real("sum_ints", x87_sum_ints(ints, 5), 1040.0);
    check_real("sum_floats", x87_sum_floats(floats, 4), 6.75);
    /* Coefficients run from the constant term upward; at x = 2 they give 1 - 4 + 2 + 24 = 23. */
    check_real("poly(2)", x87_poly(coeffs, 4, 2.0), 1.0 - 4.0 + 2.0 + 24.0);
    check_real("average3(1, 2, 6)", x87_average3(1, 2, 6), 3.0);
    check_real("average3(1, 1, 2)", x87_average3(1, 1, 2), 4.0 / 3.0);
    /* The value needs more than 32 bits: half of 2^40 + 6 is 2^39 + 3. */
    check_int("half_int64(2^40+6)", x87_half_int64(1099511627782LL), 549755813891LL);
    check_int("half_int64(7)", x87_half_int64(7), 4); /* 3.5 rounds to even */
    check_real("atan2_deg(1, 1)", x87_atan2_deg(1.0, 1.0), 45.0);
    /* Needs the signs of both arguments: an arctangent of y/x = -1 alone would give -45. */
    check_real("atan2_deg(1, -1)", x87_atan2_deg(1.0, -1.0), 135.0);
    check_real("fmod(1e6+0.25, 3)", x87_fmod(1e6 + 0.25, 3.0), 1.25);
    /* The remainder keeps the dividend's sign: -7.5 + 3 * 2 = -1.5. */
    check_real("fmod(-7.5, 2)", x87_fmod(-7.5, 2.0), -1.5);
    check_real("sin_plus_cos(0.5)", x87_sin_plus_cos(0.5), sin(0.5) + cos(0.5));
    check_real("neg_abs(-2.25)", x87_neg_abs(-2.25), -2.25);
    check_real("neg_abs(6)", x87_neg_abs(6.0), -6.0);
    printf("x87demo: %s\n", failures == 0 ? "all results ok" : "FAILED");
    return failures == 0 ? 0 : 1;
}
