; Routines of the third Tarvix sample program, x87fixed.exe (NASM, 32-bit,
; win32 object). It looks like the output of an older compiler: linked at the
; fixed base 0x00400000 without base relocations, with data inside the code
; section next to the code that uses it:
;
; * strings with Latin-1 letters (ß DF, Ø D8) and the cp1252 quote › (9B),
;   a table of pointers to them right after a jump table, an inline string
;   after a CALL whose callee pops its return address;
; * doubles and extendeds after a RET and after a CALL to ExitProcess, read by
;   FLD through absolute and base+displacement addresses, with their 9B bytes
;   beyond the first four;
; * a record of small integers, stale bytes in the padding between routines;
; * a VMT here and one in .data whose method pointers end in 9B, so that
;   with the pointer before them they read FADD [EAX+EAX*2+0], FWAIT.
;
; Real FWAITs follow x87 instructions in code reached directly from main,
; through the jump table, only through the VMTs, and only behind the inline
; string.
;
; The tests read the truth from the COFF symbol table:
;   _x87fix_text_begin .. _x87fix_text_end    every byte of this section;
;   _x87fix_data_vmt .. _x87fix_data_vmt_end  the VMT in .data;
;   _x87fix_real_<how>_<n>   an x87 instruction that a real FWAIT follows,
;                            <how> one of direct, jump, vmt, inline;
;   _x87fix_false_<what>     a data item or instruction whose first 9B byte
;                            at or after the label is a 9B that follows bytes
;                            reading as an x87 instruction, and no FWAIT.
; Every 9B in those ranges that follows an x87 instruction under the plain
; rule has one of these labels.
;
; GNU ld puts the .init sections first in .text, so this one starts at
; 0x00401000 and the addresses below are known here: _x87fix_area lands at
; 0x004044D8 and the two other methods at 0x0040459B and 0x0040469B. All
; routines are cdecl; a double result is returned in ST(0), an integer or a
; pointer in EAX.

bits 32

extern __imp__ExitProcess@4

global _x87fix_text_begin, _x87fix_text_end, _x87fix_data_vmt, _x87fix_data_vmt_end
global _x87fix_direct, _x87fix_switch, _x87fix_name, _x87fix_scaled, _x87fix_scaled2
global _x87fix_root, _x87fix_record_ratio, _x87fix_inline_text, _x87fix_virtual
global _x87fix_real_direct_1, _x87fix_real_direct_2, _x87fix_real_direct_3
global _x87fix_real_direct_4, _x87fix_real_direct_5, _x87fix_real_direct_6
global _x87fix_real_direct_7, _x87fix_real_direct_8, _x87fix_real_direct_9
global _x87fix_real_jump_1, _x87fix_real_jump_2, _x87fix_real_jump_3, _x87fix_real_jump_4
global _x87fix_real_vmt_1, _x87fix_real_vmt_2, _x87fix_real_vmt_3, _x87fix_real_vmt_4
global _x87fix_real_vmt_5, _x87fix_real_vmt_6, _x87fix_real_vmt_7
global _x87fix_real_inline_1
global _x87fix_false_name_foot, _x87fix_false_name_ore, _x87fix_false_inline_string
global _x87fix_false_scale_double, _x87fix_false_scale_extended
global _x87fix_false_offset_extended, _x87fix_false_offset_double
global _x87fix_false_exit_double, _x87fix_false_exit_message, _x87fix_false_record
global _x87fix_false_padding, _x87fix_false_text_vmt, _x87fix_false_data_vmt

section .data data align=4

; The objects x87fix_virtual dispatches on: a VMT pointer, then the side.
_x87fix_objects:
        dd      _x87fix_square, _x87fix_rectangle
_x87fix_square:
        dd      _x87fix_text_vmt, 0
        dq      3.0
_x87fix_rectangle:
        dd      _x87fix_data_vmt, 0
        dq      2.0

; The rectangle's methods: Area inherited, Diagonal its own.
_x87fix_data_vmt:
_x87fix_false_data_vmt:                 ; D8 44 40 00 9B: FADD [EAX+EAX*2+0], FWAIT
        dd      _x87fix_area, _x87fix_diagonal
_x87fix_data_vmt_end:

section .init code align=16

_x87fix_text_begin:

; double x87fix_direct(double a, double b): (a + b) * a.
_x87fix_direct:
        fld     qword [esp+4]
_x87fix_real_direct_1:
        fadd    qword [esp+12]
        fwait
_x87fix_real_direct_2:
        fmul    qword [esp+4]
        fwait
        ret

; double x87fix_switch(int k, double x): sqrt(x), 2x, |x|, -x for k 0..3
; through a jump table, x itself for any other k. The table of string
; pointers follows the jump table.
        align   16, db 0xCC
_x87fix_switch:
        mov     eax, [esp+4]
        fld     qword [esp+8]
        cmp     eax, 3
        ja      _x87fix_case_other
        jmp     [_x87fix_jump_table+eax*4]
_x87fix_case_sqrt:
_x87fix_real_jump_1:
        fsqrt
        fwait
        ret
_x87fix_case_twice:
_x87fix_real_jump_2:
        fadd    st0, st0
        fwait
        ret
_x87fix_case_abs:
_x87fix_real_jump_3:
        fabs
        fwait
        ret
_x87fix_case_negate:
_x87fix_real_jump_4:
        fchs
        fwait
_x87fix_case_other:
        ret

; const char *x87fix_name(int k): the string k & 3 of the table below.
_x87fix_name:
        mov     eax, [esp+4]
        and     eax, 3
        mov     eax, [_x87fix_names+eax*4]
        ret

        align   4, db 0xCC
_x87fix_jump_table:
        dd      _x87fix_case_sqrt, _x87fix_case_twice, _x87fix_case_abs
        dd      _x87fix_case_negate
_x87fix_names:
        dd      _x87fix_name_foot, _x87fix_name_ore, _x87fix_name_sound, _x87fix_name_street
_x87fix_name_foot:
_x87fix_false_name_foot:                ; ß: › reads DF 3A 9B, FISTP [EDX], FWAIT
        db      `Fu\xDF:\x9B 30 cm`, 0
_x87fix_name_ore:
_x87fix_false_name_ore:                 ; ØRE› reads D8 52 45 9B, FCOM [EDX+45], FWAIT
        db      `12 \xD8RE\x9B pro St\xFCck`, 0
_x87fix_name_sound:
        db      `\xD8resund`, 0
_x87fix_name_street:
        db      `Stra\xDFe`, 0

; double x87fix_scaled(double x): x * SCALE + OFFSET, both loaded by FLD
; through their absolute addresses; they follow the RET.
        align   16, db 0xCC
_x87fix_scaled:
_x87fix_real_direct_3:
        fld     qword [_x87fix_scale_double]
        fwait
        fmul    qword [esp+4]
_x87fix_real_direct_4:
        fld     tword [_x87fix_scale_extended]
        fwait
        faddp   st1, st0
        ret
        align   4, db 0xCC
_x87fix_scale_double:
_x87fix_false_scale_double:             ; bytes 4..6 D9 C9 9B: FXCH, FWAIT
        dq      0x3F9BC9D900000000
_x87fix_scale_extended:
_x87fix_false_scale_extended:           ; bytes 4..6 D9 EE 9B: FLDZ, FWAIT
        dq      0xC09BEED900000000
        dw      0x3FFF

; double x87fix_scaled2(double x): (x + OFFSET) * SCALE, loaded by FLD through
; base+displacement addresses.
        align   16, db 0xCC
_x87fix_scaled2:
        mov     ecx, _x87fix_offset_constants
_x87fix_real_direct_5:
        fld     tword [ecx]
        fwait
        fadd    qword [esp+4]
_x87fix_real_direct_6:
        fld     qword [ecx+12]
        fwait
        fmulp   st1, st0
        ret
        align   4, db 0xCC
_x87fix_offset_constants:
_x87fix_false_offset_extended:          ; bytes 4..6 DE C9 9B: FMULP, FWAIT
        dq      0x809BC9DE00000000
        dw      0x4000
        dw      0
_x87fix_false_offset_double:            ; bytes 4..6 DC C1 9B: FADD ST(1),ST(0), FWAIT
        dq      0x3F9BC1DC00000000

; double x87fix_root(double x): sqrt(x) * FACTOR; ExitProcess(3) for a
; negative x. FACTOR and an error text follow the call that never returns.
        align   16, db 0xCC
_x87fix_root:
        mov     eax, [esp+8]
        test    eax, eax
        js      _x87fix_root_negative
        fld     qword [esp+4]
_x87fix_real_direct_7:
        fsqrt
        fwait
        fmul    qword [_x87fix_root_factor]
        ret
_x87fix_root_negative:
        push    3
        call    [__imp__ExitProcess@4]
_x87fix_root_factor:
_x87fix_false_exit_double:              ; bytes 4..6 DD D8 9B: FSTP ST(0), FWAIT
        dq      0x409BD8DD00000000
_x87fix_false_exit_message:             ; ÜÊ› reads DC CA 9B: FMUL ST(2),ST(0), FWAIT
        db      `Wurzel aus negativer Gr\xF6\xDFe \xDC\xCA\x9B`, 0

; double x87fix_record_ratio(void): width / height of the record after it,
; a record of small integers: 221 and 155 read DD 00 9B 00, FLD [EAX], FWAIT.
        align   16, db 0xCC
_x87fix_record_ratio:
        mov     ecx, _x87fix_record
_x87fix_real_direct_8:
        fild    word [ecx]
        fwait
_x87fix_real_direct_9:
        fidiv   word [ecx+2]
        fwait
        ret
        align   4, db 0xCC
_x87fix_record:
_x87fix_false_record:
        dw      221, 155, 7, 3
; Stale bytes of an older routine, left in the padding: FSTP ST(1), FWAIT.
_x87fix_false_padding:
        db      0xDD, 0xD9, 0x9B, 0xC3
        align   16, db 0xCC

; const char *x87fix_inline_text(void): the string inline after the CALL;
; x87fix_skip_string takes its return address off the stack, steps over the
; string and jumps back after it.
_x87fix_inline_text:
        call    _x87fix_skip_string
_x87fix_false_inline_string:            ; ßen› reads DF 65 6E 9B, FBLD [EBP+6E], FWAIT
        db      `Mit freundlichen Gr\xFC\xDFen\x9B`, 0
_x87fix_real_inline_1:
        fld1
        fwait
        fstp    st0
        ret

_x87fix_skip_string:
        pop     eax
        mov     edx, eax
.next:
        inc     edx
        cmp     byte [edx-1], 0
        jne     .next
        jmp     edx

; double x87fix_virtual(int object, int slot): calls method `slot` of object
; `object` (0 the square, 1 the rectangle) through its VMT.
        align   16, db 0xCC
_x87fix_virtual:
        mov     eax, [esp+4]
        mov     ecx, [_x87fix_objects+eax*4]
        mov     edx, [esp+8]
        mov     eax, [ecx]
        push    ecx
        call    [eax+edx*4]
        add     esp, 4
        ret

; The square's methods: Area, Perimeter.
        align   4, db 0xCC
_x87fix_text_vmt:
_x87fix_false_text_vmt:                 ; D8 44 40 00 9B: FADD [EAX+EAX*2+0], FWAIT
        dd      _x87fix_area, _x87fix_perimeter

        times   0x34D8 - ($ - $$) db 0xCC

; double Area(object *self): side * side.
_x87fix_area:
        mov     ecx, [esp+4]
_x87fix_real_vmt_1:
        fld     qword [ecx+8]
        fwait
_x87fix_real_vmt_2:
        fmul    st0, st0
        fwait
        ret

        times   0x359B - ($ - $$) db 0xCC

; double Perimeter(object *self): 4 * side.
_x87fix_perimeter:
        mov     ecx, [esp+4]
_x87fix_real_vmt_3:
        fld     qword [ecx+8]
        fwait
_x87fix_real_vmt_4:
        fadd    st0, st0
        fwait
        fadd    st0, st0
        ret

        times   0x369B - ($ - $$) db 0xCC

; double Diagonal(object *self): side * sqrt(2).
_x87fix_diagonal:
        mov     ecx, [esp+4]
_x87fix_real_vmt_5:
        fld     qword [ecx+8]
        fwait
_x87fix_real_vmt_6:
        fld1
        fwait
        fadd    st0, st0
_x87fix_real_vmt_7:
        fsqrt
        fwait
        fmulp   st1, st0
        ret

        align   16, db 0xCC
_x87fix_text_end:
