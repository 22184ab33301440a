/* Calls the x87 helpers of Wine's runtime DLLs directly: the _CI* functions
   and _ftol/_ftol2 of the C runtimes and ntdll (arguments and result on the
   FPU stack, through fpu_call.asm) and oleaut32's currency functions, in every
   rounding mode and precision, with exceptions masked and other values on the
   FPU stack below the arguments. Every result is written to RESULTS, whole
   (80-bit values, EAX:EDX, the control, status and tag words), so that two
   runs, one with the original DLLs and one with patched copies, can be
   compared byte for byte.

   It then reads the bytes at the sites listed in SITES ("dll rva" lines) in
   its own memory, which shows which copy of each DLL the loader mapped.

   usage: fpu_runtime_test.exe RESULTS SITES
   Exit status 0 when every call could be made and every site read. */
/* windows.h first: oleauto.h builds on it. */
/* clang-format off */
#include <windows.h>
#include <oleauto.h>
/* clang-format on */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

struct FpuCall {
    void* helper;
    uint16_t control_word;
    uint16_t argument_count;
    uint16_t below_count;
    uint16_t pad;
    unsigned char arguments[2][10];
    unsigned char below[3][10];
    unsigned char pad2[2];
    unsigned char environment[28];
    uint16_t status_after_call;
    uint16_t pad3;
    uint32_t eax;
    uint32_t edx;
    unsigned char stack[4][10];
};
_Static_assert(offsetof(struct FpuCall, arguments) == 12, "layout of fpu_call.asm");
_Static_assert(offsetof(struct FpuCall, below) == 32, "layout of fpu_call.asm");
_Static_assert(offsetof(struct FpuCall, environment) == 64, "layout of fpu_call.asm");
_Static_assert(offsetof(struct FpuCall, status_after_call) == 92, "layout of fpu_call.asm");
_Static_assert(offsetof(struct FpuCall, eax) == 96, "layout of fpu_call.asm");
_Static_assert(offsetof(struct FpuCall, stack) == 104, "layout of fpu_call.asm");

void fpu_call(struct FpuCall* call);
unsigned fpu_prepare(unsigned control_word);
unsigned fpu_status(void);

/* The imported entry points (import libraries made from the .def files, so
   that the DLLs' own code runs, never a static copy of mingw's). */
#define IMPORTED_CI(dll)                                                                         \
    extern void dll##_CIacos(void), dll##_CIasin(void), dll##_CIatan(void), dll##_CIatan2(void), \
        dll##_CIcos(void), dll##_CIcosh(void), dll##_CIexp(void), dll##_CIfmod(void),            \
        dll##_CIlog(void), dll##_CIlog10(void), dll##_CIpow(void), dll##_CIsin(void),            \
        dll##_CIsinh(void), dll##_CIsqrt(void), dll##_CItan(void), dll##_CItanh(void),           \
        dll##_ftol(void);
IMPORTED_CI(msvcrt)
IMPORTED_CI(ucrtbase)
extern void msvcrt_ftol2(void), msvcrt_ftol2_sse(void);
extern void ntdll_CIcos(void), ntdll_CIlog(void), ntdll_CIpow(void), ntdll_CIsin(void),
    ntdll_CIsqrt(void), ntdll_ftol(void), ntdll_ftol2(void), ntdll_ftol2_sse(void);

struct Helper {
    const char* name;
    int argument_count;
    int integer_result; /* in EDX:EAX; the others leave scratch values there */
};

static const struct Helper helpers[] = {
    {"_CIacos", 1, 0}, {"_CIasin", 1, 0},  {"_CIatan", 1, 0},    {"_CIatan2", 2, 0},
    {"_CIcos", 1, 0},  {"_CIcosh", 1, 0},  {"_CIexp", 1, 0},     {"_CIfmod", 2, 0},
    {"_CIlog", 1, 0},  {"_CIlog10", 1, 0}, {"_CIpow", 2, 0},     {"_CIsin", 1, 0},
    {"_CIsinh", 1, 0}, {"_CIsqrt", 1, 0},  {"_CItan", 1, 0},     {"_CItanh", 1, 0},
    {"_ftol", 1, 1},   {"_ftol2", 1, 1},   {"_ftol2_sse", 1, 1},
};
enum { helper_count = sizeof helpers / sizeof helpers[0] };

struct Runtime {
    const char* dll;
    void* entry[helper_count]; /* NULL: the DLL has no such export */
};

/* The C runtimes that are not imported are loaded by name. */
static const char* const loaded_runtimes[] = {
    "crtdll.dll",   "msvcr70.dll",  "msvcr71.dll",  "msvcr80.dll", "msvcr90.dll",
    "msvcr100.dll", "msvcr110.dll", "msvcr120.dll", "msvcrtd.dll",
};

static void fill_imported(struct Runtime* runtimes, int* count) {
    struct Runtime msvcrt = {
        "msvcrt.dll",
        {msvcrt_CIacos, msvcrt_CIasin, msvcrt_CIatan, msvcrt_CIatan2, msvcrt_CIcos, msvcrt_CIcosh,
         msvcrt_CIexp, msvcrt_CIfmod, msvcrt_CIlog, msvcrt_CIlog10, msvcrt_CIpow, msvcrt_CIsin,
         msvcrt_CIsinh, msvcrt_CIsqrt, msvcrt_CItan, msvcrt_CItanh, msvcrt_ftol, msvcrt_ftol2,
         msvcrt_ftol2_sse}};
    struct Runtime ucrtbase = {
        "ucrtbase.dll",
        {ucrtbase_CIacos, ucrtbase_CIasin, ucrtbase_CIatan, ucrtbase_CIatan2, ucrtbase_CIcos,
         ucrtbase_CIcosh, ucrtbase_CIexp, ucrtbase_CIfmod, ucrtbase_CIlog, ucrtbase_CIlog10,
         ucrtbase_CIpow, ucrtbase_CIsin, ucrtbase_CIsinh, ucrtbase_CIsqrt, ucrtbase_CItan,
         ucrtbase_CItanh, ucrtbase_ftol, NULL, NULL}};
    struct Runtime ntdll = {
        "ntdll.dll",
        {NULL, NULL, NULL, NULL, ntdll_CIcos, NULL, NULL, NULL, ntdll_CIlog, NULL, ntdll_CIpow,
         ntdll_CIsin, NULL, ntdll_CIsqrt, NULL, NULL, ntdll_ftol, ntdll_ftol2, ntdll_ftol2_sse}};
    runtimes[(*count)++] = msvcrt;
    runtimes[(*count)++] = ucrtbase;
    runtimes[(*count)++] = ntdll;
}

static int fill_loaded(struct Runtime* runtime, const char* dll) {
    HMODULE module = LoadLibraryA(dll);
    if (!module) {
        printf("cannot load %s (error %lu)\n", dll, GetLastError());
        return 0;
    }
    runtime->dll = dll;
    for (int i = 0; i < helper_count; ++i)
        runtime->entry[i] = (void*)GetProcAddress(module, helpers[i].name);
    return 1;
}

/* Inputs: ordinary values, the edges of each helper's domain, values that
   only the 80-bit format holds, and the special ones. */
static long double inputs[] = {
    0.0L,
    -0.0L,
    1.0L,
    -1.0L,
    0.5L,
    -0.5L,
    2.0L,
    -2.0L,
    0.7853981633974483096L,
    1.5707963267948966192L,
    3.1415926535897932385L,
    -3.1415926535897932385L,
    10.0L,
    -10.0L,
    0.1L,
    1e-5L,
    1e-300L,
    1e300L,
    1e19L,
    -1e19L,
    2147483647.5L,
    -2147483648.5L,
    9.2233720368547758e18L,
    0.99999999999999999L,
    1.0000000000000000001L,
    709.5L,
    -745.5L,
    11356.0L,
    1e4000L,
    1e-4000L,
    3.6451995318824746025e-4951L /* denormal */,
    2.5L,
    3.5L,
    -2.5L,
    1e10L,
    123456.789L,
    0.0L /* +inf, set at run time */,
    0.0L /* -inf */,
    0.0L /* NaN */,
};
enum { input_count = sizeof inputs / sizeof inputs[0] };
/* The pairs of the two-argument helpers come from the first of them. */
enum { pair_input_count = 18 };

static const long double below_values[3] = {7.25L, -0.0L, 1e-20L};

static FILE* results;
static unsigned long long calls;

static void record(const void* bytes, size_t size) {
    fwrite(bytes, 1, size, results);
}

static void call_helper(const struct Helper* helper, void* entry, unsigned control_word, int below,
                        const long double* first, const long double* second) {
    struct FpuCall call;
    memset(&call, 0, sizeof call);
    call.helper = entry;
    call.control_word = (uint16_t)control_word;
    call.argument_count = (uint16_t)helper->argument_count;
    call.below_count = (uint16_t)below;
    memcpy(call.arguments[0], first, 10);
    if (second) memcpy(call.arguments[1], second, 10);
    for (int i = 0; i < below; ++i) memcpy(call.below[i], &below_values[i], 10);
    fpu_call(&call);
    /* Control, status and tag words; not the instruction and operand
       pointers, which are addresses. */
    record(call.environment + 0, 2);
    record(call.environment + 4, 2);
    record(call.environment + 8, 2);
    record(&call.status_after_call, 2);
    if (!helper->integer_result) call.eax = call.edx = 0;
    record(&call.eax, 8);
    record(call.stack, sizeof call.stack);
    ++calls;
}

static void call_runtime(const struct Runtime* runtime) {
    static const unsigned precisions[] = {0, 2, 3}; /* 24, 53 and 64 bits */
    unsigned long long before = calls;
    for (int h = 0; h < helper_count; ++h) {
        if (!runtime->entry[h]) continue;
        for (int p = 0; p < 3; ++p)
            for (unsigned rounding = 0; rounding < 4; ++rounding) {
                /* All exceptions masked. */
                unsigned control_word = 0x7F | precisions[p] << 8 | rounding << 10;
                for (int below = 0; below <= 2; ++below) {
                    if (helpers[h].argument_count == 1) {
                        for (int i = 0; i < input_count; ++i)
                            call_helper(&helpers[h], runtime->entry[h], control_word, below,
                                        &inputs[i], NULL);
                    } else {
                        for (int i = 0; i < pair_input_count; ++i)
                            for (int j = 0; j < pair_input_count; ++j)
                                call_helper(&helpers[h], runtime->entry[h], control_word, below,
                                            &inputs[i], &inputs[j]);
                    }
                }
            }
    }
    printf("%-14s %8llu calls\n", runtime->dll, calls - before);
}

/* oleaut32's currency functions: C functions that compute with the x87;
   each result with the status and control words they leave. */
static void record_currency(HRESULT result, const CY* value) {
    unsigned status = fpu_status();
    record(&result, sizeof result);
    record(value, sizeof *value);
    record(&status, sizeof status);
    ++calls;
}

static void call_currency(void) {
    static const double reals[] = {0.0,
                                   -0.0,
                                   1.0,
                                   -1.0,
                                   0.5,
                                   1.5,
                                   2.5,
                                   -2.5,
                                   0.00005,
                                   0.00015,
                                   -0.00025,
                                   123456.78915,
                                   922337203685477.0,
                                   -922337203685477.5807,
                                   9.3e14,
                                   1e-300,
                                   3.0e38,
                                   -7.7777777};
    static const LONGLONG units[] = {0,      1,         -1,         5000,        15000,
                                     -25000, 123456789, 1234567891, -9876543210, 922337203685477,
                                     10000,  -10000,    7,          99999};
    static const unsigned precisions[] = {0, 2, 3};
    enum {
        real_count = sizeof reals / sizeof reals[0],
        unit_count = sizeof units / sizeof units[0]
    };
    unsigned long long before = calls;
    for (int p = 0; p < 3; ++p)
        for (unsigned rounding = 0; rounding < 4; ++rounding) {
            unsigned control_word = 0x7F | precisions[p] << 8 | rounding << 10;
            for (int i = 0; i < real_count; ++i) {
                CY out = {0};
                fpu_prepare(control_word);
                HRESULT r = VarCyFromR8(reals[i], &out);
                record_currency(r, &out);
                fpu_prepare(control_word);
                r = VarCyFromR4((float)reals[i], &out);
                record_currency(r, &out);
                fpu_prepare(control_word);
                r = VarCyFromDate(reals[i], &out);
                record_currency(r, &out);
                for (int j = 0; j < unit_count; ++j) {
                    CY a = {.int64 = units[j]};
                    fpu_prepare(control_word);
                    int order = VarCyCmpR8(a, reals[i]);
                    record_currency(order, &a);
                }
            }
            for (int i = 0; i < unit_count; ++i)
                for (int j = 0; j < unit_count; ++j) {
                    CY a = {.int64 = units[i]}, b = {.int64 = units[j]}, out = {0};
                    fpu_prepare(control_word);
                    record_currency(VarCyAdd(a, b, &out), &out);
                    fpu_prepare(control_word);
                    record_currency(VarCySub(a, b, &out), &out);
                    fpu_prepare(control_word);
                    record_currency(VarCyMul(a, b, &out), &out);
                    fpu_prepare(control_word);
                    record_currency(VarCyMulI4(a, (LONG)units[j], &out), &out);
                    fpu_prepare(control_word);
                    record_currency(VarCyMulI8(a, units[j], &out), &out);
                    fpu_prepare(control_word);
                    record_currency(VarCyCmp(a, b), &out);
                }
            for (int i = 0; i < unit_count; ++i) {
                DECIMAL d;
                memset(&d, 0, sizeof d);
                d.Lo64 = (ULONGLONG)(units[i] < 0 ? -units[i] : units[i]);
                d.sign = units[i] < 0 ? DECIMAL_NEG : 0;
                d.scale = (BYTE)(i % 6);
                CY out = {0};
                fpu_prepare(control_word);
                record_currency(VarCyFromDec(&d, &out), &out);
            }
        }
    fpu_prepare(0x37F);
    printf("%-14s %8llu calls\n", "oleaut32.dll", calls - before);
}

/* Reads each listed site of a loaded DLL and prints how many hold 9B and 90. */
static int read_sites(const char* path) {
    FILE* sites = fopen(path, "r");
    if (!sites) {
        printf("cannot open %s\n", path);
        return 0;
    }
    char dll[64];
    unsigned long rva;
    int ok = 1, count = 0, fwaits = 0, nops = 0;
    while (fscanf(sites, "%63s %lx", dll, &rva) == 2) {
        HMODULE module = GetModuleHandleA(dll);
        if (!module) {
            printf("site in %s, which is not loaded\n", dll);
            ok = 0;
            continue;
        }
        unsigned char byte = ((const unsigned char*)module)[rva];
        ++count;
        if (byte == 0x9B)
            ++fwaits;
        else if (byte == 0x90)
            ++nops;
        else {
            printf("%s+%lX holds %02X\n", dll, rva, byte);
            ok = 0;
        }
    }
    fclose(sites);
    printf("sites: %d read, %d hold 9B, %d hold 90\n", count, fwaits, nops);
    return ok;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: fpu_runtime_test.exe RESULTS SITES\n");
        return 2;
    }
    const uint64_t infinity_bits = 0x8000000000000000ULL;
    unsigned char special[3][10] = {{0}};
    memcpy(special[0], &infinity_bits, 8);
    special[0][8] = 0xFF, special[0][9] = 0x7F;               /* +inf */
    memcpy(special[1], special[0], 10), special[1][9] = 0xFF; /* -inf */
    memcpy(special[2], special[0], 10), special[2][7] = 0xC0; /* quiet NaN */
    for (int i = 0; i < 3; ++i) memcpy(&inputs[input_count - 3 + i], special[i], 10);

    results = fopen(argv[1], "wb");
    if (!results) {
        printf("cannot write %s\n", argv[1]);
        return 1;
    }
    struct Runtime runtimes[16];
    int runtime_count = 0, ok = 1;
    fill_imported(runtimes, &runtime_count);
    for (size_t i = 0; i < sizeof loaded_runtimes / sizeof loaded_runtimes[0]; ++i)
        if (fill_loaded(&runtimes[runtime_count], loaded_runtimes[i]))
            ++runtime_count;
        else
            ok = 0;
    for (int i = 0; i < runtime_count; ++i) call_runtime(&runtimes[i]);
    call_currency();
    fclose(results);
    printf("calls: %llu\n", calls);
    return read_sites(argv[2]) && ok ? 0 : 1;
}
