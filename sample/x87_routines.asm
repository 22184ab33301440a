; x87 routines of the Tarvix sample program (NASM, 32-bit, win32 object).
;
; Every x87 instruction is followed by an explicit FWAIT (9B), the way old
; compilers for machines with a separate coprocessor emitted them. Tarvix
; replaces exactly those FWAITs with NOP (90). Where an x87 instruction has a
; waiting and a no-wait form, the no-wait form (fnstcw, fnstsw, fnclex) is
; written, since the waiting form already starts with its own 9B.
;
; A few 9B bytes do not follow an x87 instruction and must survive patching.
; Each of them is the first 9B byte at or after a global label
; _x87demo_keep_*, so the end-to-end test can find it. The labels stand on
; instruction boundaries only, since a disassembler restarts at every label.
;
; The code between _x87demo_text_begin and _x87demo_text_end is the range the
; test scans and disassembles. All routines use the cdecl convention: the
; arguments are on the stack, a double result is returned in ST(0), an
; integer one in EAX (EDX:EAX for 64 bits).

bits 32

global _x87demo_text_begin, _x87demo_text_end
global _x87_hypot, _x87_circle_area, _x87_exp, _x87_trunc, _x87_compare
global _x87_max, _x87_less, _x87_sum_ints, _x87_sum_floats, _x87_poly
global _x87_average3, _x87_half_int64, _x87_atan2_deg, _x87_fmod
global _x87_sin_plus_cos, _x87_neg_abs
global _x87demo_half, _x87demo_three, _x87demo_180
global _x87demo_keep_after_push, _x87demo_keep_after_mov
global _x87demo_keep_second_fwait, _x87demo_keep_disp8, _x87demo_keep_imm32

section .data
align 8
_x87demo_half:  dq 0.5
_x87demo_180:   dq 180.0
_x87demo_three: dd 3

section .text

_x87demo_text_begin:

; double x87_hypot(double a, double b): sqrt(a*a + b*b)
_x87_hypot:
        fld     qword [esp+4]           ; DD 44 24 04
        fwait
        fmul    st0, st0                ; D8 C8
        fwait
        fld     qword [esp+12]          ; DD 44 24 0C
        fwait
        fmul    st0, st0
        fwait
        faddp   st1, st0                ; DE C1
        fwait
        fsqrt                           ; D9 FA
        fwait
        ret

; double x87_circle_area(double r): pi*r*r
_x87_circle_area:
        fldpi                           ; D9 EB
        fwait
        fld     qword [esp+4]
        fwait
        fmul    st0, st0
        fwait
        fmulp   st1, st0                ; DE C9
        fwait
        ret

; double x87_exp(double x): 2^(x*log2(e)), split into integer and fraction
_x87_exp:
        fldl2e                          ; D9 EA
        fwait
        fmul    qword [esp+4]           ; DC 4C 24 04
        fwait
        fld     st0                     ; D9 C0    t, t
        fwait
        frndint                         ; D9 FC    n, t
        fwait
        fxch    st1                     ; D9 C9    t, n
        fwait
        fsub    st0, st1                ; D8 E1    f = t-n, n
        fwait
        f2xm1                           ; D9 F0    2^f-1, n
        fwait
        fld1                            ; D9 E8    1, 2^f-1, n
        fwait
        faddp   st1, st0                ;          2^f, n
        fwait
        fscale                          ; D9 FD    2^f*2^n, n
        fwait
        fstp    st1                     ; DD D9
        fwait
        ret

; int x87_trunc(double x): x rounded toward zero through the control word
_x87_trunc:
        push    ebp
_x87demo_keep_after_push:               ; FWAIT after PUSH EBP: stays
        fwait
        mov     ebp, esp
        sub     esp, 112
        fnclex                          ; DB E2
        fwait
        fnstcw  [ebp-2]                 ; D9 7D FE
        fwait
        movzx   eax, word [ebp-2]
        or      eax, 0x0C00             ; rounding control: toward zero
        mov     [ebp-4], ax
        fldcw   [ebp-4]                 ; D9 6D FC
        fwait
        fld     qword [ebp+8]           ; DD 45 08
        fwait
_x87demo_keep_disp8:                    ; the 9B is a displacement: stays
        fst     qword [ebp-101]         ; DD 55 9B
        fwait
        fstp    st0                     ; DD D8
        fwait
        fld     qword [ebp-101]         ; DD 45 9B
        fwait
        fistp   dword [ebp-8]           ; DB 5D F8
        fwait
        fldcw   [ebp-2]                 ; D9 6D FE
        fwait
        mov     edx, [ebp-8]
        mov     eax, edx
_x87demo_keep_after_mov:                ; FWAIT after MOV EAX,EDX: stays
        fwait
        leave
        ret

; int x87_compare(double a, double b): -1, 0 or 1 (0 also when unordered)
_x87_compare:
        fld     qword [esp+12]          ; b
        fwait
        fld     qword [esp+4]           ; a, b
        fwait
        fcompp                          ; DE D9
        fwait
        fnstsw  ax                      ; DF E0
        fwait
        sahf
        mov     eax, 0
        jp      .done
        je      .done
        mov     eax, -1
        jb      .done
        mov     eax, 1
.done:
        ret

; double x87_max(double a, double b)
_x87_max:
        fld     qword [esp+4]           ; a
        fwait
        fld     qword [esp+12]          ; b, a
        fwait
        fcomi   st0, st1                ; DB F1
        fwait
        fcmovb  st0, st1                ; DA C1    b < a: take a
        fwait
        fstp    st1
        fwait
        ret

; int x87_less(double a, double b): 1 when a < b (or unordered)
_x87_less:
        fld     qword [esp+12]          ; b
        fwait
        fld     qword [esp+4]           ; a, b
        fwait
        fucomip st0, st1                ; DF E9
        fwait
        fstp    st0
        fwait
        setb    al
        movzx   eax, al
        ret

; double x87_sum_ints(const int *v, int n)
_x87_sum_ints:
        mov     edx, [esp+4]
        mov     ecx, [esp+8]
        fldz                            ; D9 EE
        fwait
        test    ecx, ecx
        jle     .done
.next:
        fiadd   dword [edx+ecx*4-4]     ; DA 44 8A FC
        fwait
        dec     ecx
        jnz     .next
.done:
        ret

; double x87_sum_floats(const float *v, int n)
_x87_sum_floats:
        mov     eax, [esp+4]
        mov     ecx, [esp+8]
        fldz
        fwait
        test    ecx, ecx
        jle     .done
.next:
        fadd    dword [dword eax+ecx*4-4]      ; D8 84 88 FC FF FF FF
        fwait
        dec     ecx
        jnz     .next
.done:
        ret

; double x87_poly(const double *c, int n, double x): c[0] + c[1]*x + ...
; (Horner, from c[n-1] down)
_x87_poly:
        mov     eax, [esp+4]
        mov     ecx, [esp+8]
        fldz
        fwait
        test    ecx, ecx
        jle     .done
.next:
        fmul    qword [esp+12]                  ; DC 4C 24 0C
        fwait
        fadd    qword [dword eax+ecx*8-8]      ; DC 84 C8 F8 FF FF FF
        fwait
        dec     ecx
        jnz     .next
.done:
        ret

; double x87_average3(int a, int b, int c)
_x87_average3:
        push    ebp
        mov     ebp, esp
        fldz
        fwait
        mov     ecx, 3
.next:
        fiadd   dword [ebp+ecx*4+4]     ; DA 44 8D 04: SIB with base EBP
        fwait
        dec     ecx
        jnz     .next
        fidiv   dword [_x87demo_three]  ; DA 35 disp32
        fwait
        pop     ebp
        ret

; long long x87_half_int64(long long v): v/2, rounded to nearest even
_x87_half_int64:
        fild    qword [esp+4]           ; DF 6C 24 04
        fwait
        fmul    qword [_x87demo_half]   ; DC 0D disp32
        fwait
        sub     esp, 8
        fistp   qword [esp]             ; DF 3C 24
        fwait
        pop     eax
        pop     edx
        ret

; double x87_atan2_deg(double y, double x): atan2(y, x) in degrees
_x87_atan2_deg:
        fld     qword [esp+4]           ; y
        fwait
        fld     qword [esp+12]          ; x, y
        fwait
        fpatan                          ; D9 F3    atan2(y, x)
        fwait
        fmul    qword [_x87demo_180]
        fwait
        fldpi
        fwait
        fdivp   st1, st0                ; DE F9    ST(1)/ST(0), pop
        fwait
        ret

; double x87_fmod(double a, double b): remainder with the sign of a
_x87_fmod:
        fld     qword [esp+12]          ; b
        fwait
        fld     qword [esp+4]           ; a, b
        fwait
.again:
        fprem                           ; D9 F8
        fwait
        fnstsw  ax
        fwait
        sahf
        jp      .again                  ; C2 set: reduction incomplete
        fstp    st1
        fwait
        ret

; double x87_sin_plus_cos(double x)
_x87_sin_plus_cos:
        fld     qword [esp+4]
        fwait
        fsincos                         ; D9 FB    cos, sin
        fwait
        faddp   st1, st0
        fwait
        ret

; double x87_neg_abs(double x): -|x|
; Also holds two 9B bytes that stay: a second FWAIT and the low byte of an
; immediate.
_x87_neg_abs:
        fld     qword [esp+4]
        fwait
        fabs                            ; D9 E1
        fwait
        fchs                            ; D9 E0
        fwait
_x87demo_keep_second_fwait:             ; second FWAIT in a row: stays
        fwait
_x87demo_keep_imm32:                    ; the 9B is an immediate: stays
        mov     eax, 0x9B               ; B8 9B 00 00 00
        ret

_x87demo_text_end:
