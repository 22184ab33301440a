; Routines of the second Tarvix sample program, x87mixed.exe (NASM, 32-bit,
; win32 object). They plant 9B bytes of both kinds on purpose:
;
; * real FWAITs after x87 instructions, in code that the program reaches in
;   five ways: a direct call from main, a function-pointer table, a jump table
;   (switch), an export of the program, and a lone relocated pointer in .data;
; * 9B bytes right after bytes that read as an x87 instruction but are not
;   one: SETNP after FSTP ST(0), a CALL and a LOOP displacement, a MOV
;   immediate, an LEA displacement, relocated pointers in .text and .data, and
;   a table inside the code section that the code reads through its absolute
;   address;
; * one real FWAIT in a routine that nothing calls, exports or points at.
;
; The tests read the layout from the program's COFF symbol table:
;   _x87mix_code_begin .. _x87mix_code_end            reached code only;
;   _x87mix_unreached_begin .. _x87mix_unreached_end  code that nothing reaches;
;   _x87mix_data_begin .. _x87mix_data_end            data inside .text.
; Each code range disassembles linearly into the instructions as written, so
; a linear disassembly of it is the truth about which 9B bytes are FWAITs.
; Every _x87mix_real_* label stands on an x87 instruction that a planted FWAIT
; follows; every _x87mix_false_* label on an instruction (or data item) whose
; first 9B byte at or after the label is the planted one.
;
; The program is linked at ImageBase 0x009B0000, so an absolute address below
; ImageBase + 0x10000 has the bytes lo, hi, 9B, 00. All routines are cdecl; a
; double result is returned in ST(0), an integer one in EAX.

bits 32

global _x87mix_code_begin, _x87mix_code_end
global _x87mix_unreached_begin, _x87mix_unreached_end
global _x87mix_data_begin, _x87mix_data_end
global _x87mix_direct, _x87mix_apply, _x87mix_switch, _x87mix_exported
global _x87mix_by_pointer, _x87mix_ordered, _x87mix_call_twice, _x87mix_sum_to, _x87mix_magic
global _x87mix_offset, _x87mix_table_word, _x87mix_table_word2, _x87mix_unreached
global _x87mix_pointer, _x87mix_data_target, _x87mix_scale
global _x87mix_real_direct, _x87mix_real_table, _x87mix_real_switch
global _x87mix_real_export, _x87mix_real_pointer, _x87mix_real_absolute
global _x87mix_real_unreached
global _x87mix_false_setnp, _x87mix_false_call, _x87mix_false_imm
global _x87mix_false_disp, _x87mix_false_table, _x87mix_false_reloc
global _x87mix_false_loop, _x87mix_false_data_reloc, _x87mix_false_table2

; The export: GNU ld reads -export: from the .drectve section of an object.
section .drectve info
        db      "-export:x87mix_exported "

section .rdata rdata align=4
; The function-pointer table that x87mix_apply calls through.
_x87mix_functions:
        dd      _x87mix_square, _x87mix_negate
; The jump table of x87mix_switch.
_x87mix_jump_table:
        dd      _x87mix_case_sqrt, _x87mix_case_twice, _x87mix_case_abs
        dd      _x87mix_case_round

section .data data align=256
; Reached only through this pointer: main calls it as a function pointer.
_x87mix_pointer:
        dd      _x87mix_by_pointer
_x87mix_scale:
        dq      2.5
; The target of the relocated pointer in .text below: its address has 45 as
; its low byte (the section is 256-aligned), which makes D9 45 disp8 9B.
; The same in .data: D9, then the bytes of a relocated pointer, 45 hi 9B 00.
_x87mix_false_data_reloc:
        db      0xD9
        dd      _x87mix_data_target
        times   0x45 - ($ - _x87mix_pointer) db 0
_x87mix_data_target:
        dd      0x12345678

section .text

_x87mix_code_begin:

; double x87mix_direct(double a, double b): a*b + 1; main calls it directly.
_x87mix_direct:
        fld     qword [esp+4]
        fwait
_x87mix_real_direct:
        fmul    qword [esp+12]
        fwait
        fld1
        fwait
        faddp   st1, st0
        fwait
        ret

; double x87mix_square(double x), double x87mix_negate(double x): reached
; only through the function-pointer table.
_x87mix_square:
        fld     qword [esp+4]
        fwait
_x87mix_real_table:
        fmul    st0, st0
        fwait
        ret

_x87mix_negate:
        fld     qword [esp+4]
        fwait
        fchs
        fwait
        ret

; double x87mix_apply(int which, double x): square (which even) or negate
; (which odd) x through the function-pointer table.
_x87mix_apply:
        mov     eax, [esp+4]
        and     eax, 1
        push    dword [esp+12]          ; high half of x
        push    dword [esp+12]          ; low half of x
        call    [_x87mix_functions+eax*4]
        add     esp, 8
        ret

; double x87mix_switch(int k, double x): sqrt(x), 2x, |x|, round(x) for k 0..3
; through a jump table, x itself for any other k.
_x87mix_switch:
        mov     eax, [esp+4]
        fld     qword [esp+8]
        fwait
        cmp     eax, 3
        ja      _x87mix_case_other
        jmp     [_x87mix_jump_table+eax*4]
_x87mix_case_sqrt:
_x87mix_real_switch:
        fsqrt
        fwait
        ret
_x87mix_case_twice:
        fadd    st0, st0
        fwait
        ret
_x87mix_case_abs:
        fabs
        fwait
        ret
_x87mix_case_round:
        frndint
        fwait
_x87mix_case_other:
        ret

; double x87mix_exported(double x): x*x*x; reached only from the export table
; (main finds it with GetProcAddress).
_x87mix_exported:
        fld     qword [esp+4]
        fwait
        fld     st0
        fwait
_x87mix_real_export:
        fmul    st0, st1
        fwait
        fmulp   st1, st0
        fwait
        ret

; double x87mix_by_pointer(double x): x * 2.5; reached only through the
; relocated pointer _x87mix_pointer in .data. Its FMUL has an absolute,
; relocated operand: the relocation covers exactly the displacement.
_x87mix_by_pointer:
_x87mix_real_pointer:
        fld     qword [esp+4]
        fwait
_x87mix_real_absolute:
        fmul    qword [_x87mix_scale]   ; DC 0D disp32
        fwait
        ret

; int x87mix_ordered(double a, double b): 1 when neither is a NaN.
_x87mix_ordered:
        fld     qword [esp+12]
        fwait
        fld     qword [esp+4]
        fwait
        fucomip st0, st1
        fwait
_x87mix_false_setnp:                    ; DD D8 0F 9B C0: FSTP ST(0), SETNP AL
        fstp    st0
        setnp   al
        movzx   eax, al
        ret

; int x87mix_twice(int v): 2v. The CALL in x87mix_call_twice ends exactly 101
; bytes after this routine's start, so its displacement is -101: 9B FF FF FF.
_x87mix_twice:
        mov     eax, [esp+4]
        add     eax, eax
        ret

; int x87mix_call_twice(int v): 3v.
_x87mix_call_twice:
        push    ebx
        mov     ebx, [esp+8]
        push    ebx
        times   _x87mix_twice + 101 - 7 - $ nop
_x87mix_false_call:                     ; 89 D8 E8 9B FF FF FF: D8 E8 reads FSUBR
        mov     eax, ebx
        call    _x87mix_twice
        add     esp, 4
        add     eax, ebx
        pop     ebx
        ret

; int x87mix_sum_to(int n): 1 + 2 + ... + n (0 for n of 0). The LOOP at the
; end of the body jumps 101 bytes back: its displacement is 9B.
_x87mix_sum_to:
        push    ebx
        mov     ecx, [esp+8]
        xor     ebx, ebx
        jecxz   _x87mix_sum_to_done
_x87mix_sum_to_next:
        add     ebx, ecx
        times   _x87mix_sum_to_next + 101 - 4 - $ nop
_x87mix_false_loop:                     ; 89 D8 E2 9B: D8 E2 reads FSUB
        mov     eax, ebx
        loop    _x87mix_sum_to_next
_x87mix_sum_to_done:
        mov     eax, ebx
        pop     ebx
        ret

; int x87mix_magic(void): the immediate reads D9 E8 9B (FLD1, FWAIT).
_x87mix_magic:
_x87mix_false_imm:                      ; B8 D9 E8 9B 00
        mov     eax, 0x009BE8D9
        ret

; int x87mix_offset(int v): v + 0x009BC0D9; the displacement reads D9 C0 9B
; (FLD ST(0), FWAIT).
_x87mix_offset:
        mov     ecx, [esp+4]
_x87mix_false_disp:                     ; 8D 81 D9 C0 9B 00
        lea     eax, [ecx+0x009BC0D9]
        ret

; int x87mix_table_word(void), int x87mix_table_word2(void): the dwords of the
; two tables in .text below, read through their absolute addresses, once in
; the short form for EAX (A1 moffs32) and once with a ModR/M byte (8B 0D).
_x87mix_table_word:
        mov     eax, [_x87mix_text_table]
        ret

_x87mix_table_word2:
        mov     ecx, [_x87mix_text_table2]
        mov     eax, ecx
        ret

_x87mix_code_end:

_x87mix_unreached_begin:

; double x87mix_unreached(double x): x + pi. Nothing calls, exports or points
; at it.
_x87mix_unreached:
        fld     qword [esp+4]
_x87mix_real_unreached:
        fldpi
        fwait                           ; the only FWAIT here
        faddp   st1, st0
        ret

_x87mix_unreached_end:

_x87mix_data_begin:

; Data inside the code section.
_x87mix_text_table:
_x87mix_false_table:                    ; D9 EE 9B: FLDZ, FWAIT as data
        db      0xD9, 0xEE, 0x9B, 0x00
_x87mix_text_table2:
_x87mix_false_table2:                   ; D9 EB 9B: FLDPI, FWAIT as data
        db      0xD9, 0xEB, 0x9B, 0x00
; A relocated pointer that nobody reads: D9, then the pointer's bytes
; 45 hi 9B 00, read together as FLD [EBP+hi], FWAIT.
_x87mix_false_reloc:
        db      0xD9
        dd      _x87mix_data_target
        align   4, db 0xCC

_x87mix_data_end:
