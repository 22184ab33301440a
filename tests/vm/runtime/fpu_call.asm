; Calls an x87 helper of a runtime DLL (_CIsin, _ftol, ...) with its
; arguments on the FPU stack, above a few other values, and keeps everything
; the helper leaves: EAX and EDX, the status word, the control, status and tag
; words of the FPU environment, and the whole 80-bit stack slots.
;
; struct FpuCall, as fpu_runtime_test.c declares it:
;   +0   helper address           +4  control word to load
;   +6   number of arguments      +8  number of values below them (0..3)
;   +12  arguments (2 x 10 bytes) +32 values below (3 x 10 bytes)
;   +64  FNSTENV after the call (28 bytes)
;   +92  FNSTSW right after the call
;   +96  EAX   +100 EDX
;   +104 the stack after the call, ST(0) first (4 x 10 bytes)

        section .text
        global _fpu_call
_fpu_call:
        push    ebx
        push    esi
        push    edi
        push    ebp
        mov     esi, [esp + 20]
        fninit
        fldcw   [esi + 4]
        movzx   ecx, word [esi + 8]
        lea     edi, [esi + 32]
.below: test    ecx, ecx
        jz      .arguments
        fld     tword [edi]
        add     edi, 10
        dec     ecx
        jmp     .below
.arguments:
        fld     tword [esi + 12]
        cmp     word [esi + 6], 2
        jb      .call
        fld     tword [esi + 22]
.call:  call    [esi]
        mov     [esi + 96], eax
        mov     [esi + 100], edx
        fnstsw  [esi + 92]
        fnstenv [esi + 64]
        fldenv  [esi + 64]
        ; Four slots whatever the helper left: an empty one stores the
        ; indefinite value, the same in every run.
        fstp    tword [esi + 104]
        fstp    tword [esi + 114]
        fstp    tword [esi + 124]
        fstp    tword [esi + 134]
        fninit
        pop     ebp
        pop     edi
        pop     esi
        pop     ebx
        ret

; unsigned fpu_prepare(unsigned control_word): an empty FPU with that control word.
        global _fpu_prepare
_fpu_prepare:
        fninit
        fldcw   [esp + 4]
        xor     eax, eax
        ret

; unsigned fpu_status(void): the status word in the low half, the control
; word in the high half.
        global _fpu_status
_fpu_status:
        sub     esp, 4
        fnstcw  [esp + 2]
        fnstsw  [esp]
        mov     eax, [esp]
        add     esp, 4
        ret
