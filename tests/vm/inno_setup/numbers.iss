; Compiled by Inno Setup's original and patched compilers in the virtual
; machine (tests/vm/checks/inno_setup.sh). The installer it makes installs
; input/ and writes numbers.txt: Extended, Double and Single arithmetic done
; by the installer's script engine, constants the compiler folded, and the
; preprocessor's own results.
;
; Nothing here raises an x87 exception: Delphi programs unmask invalid
; operation, division by zero and overflow, and the machine's emulation
; delivers a pending exception only at an FWAIT, so a removed FWAIT would
; move the trap there and not on real processors.

; The preprocessor's integers, and the time of an input file (a TDateTime,
; a double, through the runtime library's date conversions).
#define Quotient 1000003 / 7
#define Remainder 1000003 % 7
#define Shifted (1 << 20) * 3 - 17
#define Mixed (Quotient * 7 + Remainder == 1000003) ? "exact" : "inexact"
#define InputTime GetFileDateTimeString(AddBackslash(SourcePath) + "input\readme.txt", \
                                        "yyyy-mm-dd hh:nn:ss", "-", ":")

[Setup]
AppName=Tarvix x87 check
AppVersion=1.0
DefaultDirName={sd}\Tarvix x87 check
OutputDir=output
OutputBaseFilename=numbers-setup
PrivilegesRequired=lowest
Compression=zip
WizardStyle=modern

[Files]
Source: "input\readme.txt"; DestDir: "{app}"
Source: "input\data\*"; DestDir: "{app}\data"

[Code]
const
  // Folded by the compiler: the values are in the compiled script.
  CompiledThird = 1.0 / 3.0;
  CompiledSum = 0.1 + 0.2;
  CompiledScaled = 2.5e-3 * 4096 - 1.0e-20;

var
  Report: AnsiString;

procedure Add(const Name, Value: String);
begin
  Report := Report + Name + ' = ' + Value + #13#10;
end;

function Flag(const Value: Boolean): String;
begin
  if Value then
    Result := 'true'
  else
    Result := 'false';
end;

procedure Divisions;
var
  E: Extended;
  D: Double;
  S: Single;
  I: Integer;
begin
  E := 1;
  E := E / 3;
  D := 1;
  D := D / 3;
  S := 1;
  S := S / 3;
  Add('extended 1/3', Format('%.18g', [E]));
  Add('double 1/3', Format('%.17g', [D]));
  Add('single 1/3', Format('%.9g', [S]));
  I := 7;
  E := I;
  E := E / 2;
  Add('integer 7 as extended / 2', Format('%g', [E]));
  D := 0.1;
  D := D + 0.2;
  E := 0.1;
  E := E + 0.2;
  Add('double 0.1+0.2', Format('%.17g', [D]));
  Add('extended 0.1+0.2', Format('%.18g', [E]));
  Add('double 0.1+0.2 = 0.3', Flag(D = 0.3));
end;

procedure Functions;
var
  E, X: Extended;
  D: Double;
  S: Single;
begin
  E := Sqrt(2);
  D := Sqrt(2);
  S := Sqrt(2);
  Add('sqrt 2', Format('%.18g %.17g %.9g', [E, D, S]));
  Add('pi', Format('%.18g', [Pi]));
  Add('sin pi/6', Format('%.18g', [Sin(Pi / 6)]));
  Add('cos pi/3', Format('%.18g', [Cos(Pi / 3)]));
  X := 0.7;
  Add('tan 0.7', Format('%.18g', [Sin(X) / Cos(X)]));
  Add('sin^2+cos^2 of 1.25', Format('%.18g', [Sin(1.25) * Sin(1.25) + Cos(1.25) * Cos(1.25)]));
  E := -2.75;
  Add('int, frac -2.75', Format('%g %g', [Int(E), E - Int(E)]));
  Add('abs -2.75', Format('%g', [Abs(E)]));
  Add('round 2.5 3.5 -2.5 2.51', Format('%d %d %d %d', [Round(2.5), Round(3.5), Round(-2.5), Round(2.51)]));
  E := 1000000000;
  Add('trunc -7.9, 1e9/7', Format('%d %d', [Trunc(-7.9), Trunc(E / 7)]));
end;

procedure Conversions;
var
  E: Extended;
  D, D2: Double;
  S: Single;
begin
  D := 1;
  D := D / 3;
  S := D;
  D2 := S;
  E := D * S;
  Add('double to single to double', Format('%.17g', [D2]));
  Add('double * single', Format('%.18g', [E]));
  Add('single = double (1/3)', Flag(S = D));
  S := 0.5;
  D := 0.5;
  Add('single = double (0.5)', Flag(S = D));
  E := 1;
  E := E / 3;
  D := E;
  Add('extended > double (1/3)', Flag(E > D));
  Add('extended - double (1/3)', Format('%.6e', [E - D]));
  E := StrToFloat('2.5e-3') * 4096;
  Add('StrToFloat', FloatToStr(E));
  D := 1;
  D := D / 7;
  S := D;
  E := D;
  E := E / 1000;
  Add('FloatToStr double, single, extended', FloatToStr(D) + ' ' + FloatToStr(S) + ' ' + FloatToStr(E));
  Add('formats', Format('%.4f|%e|%8.3f|%n', [Pi, Pi * 1e10, -Pi, 1234567.891]));
end;

procedure Series;
var
  E, N, Root: Extended;
  D, Growth: Double;
  S: Single;
  I: Integer;
begin
  E := 0;
  D := 0;
  S := 0;
  for I := 1 to 1000 do
  begin
    // The script engine divides integers as integers.
    N := I;
    E := E + 1 / N;
    D := D + 1 / N;
    S := S + 1 / N;
  end;
  Add('harmonic 1000', Format('%.18g %.17g %.9g', [E, D, S]));
  Growth := 1;
  for I := 1 to 10000 do
    Growth := Growth * 1.0001;
  Add('1.0001^10000', Format('%.17g', [Growth]));
  // Newton's iteration for the cube root of 10.
  Root := 2;
  for I := 1 to 8 do
    Root := Root - (Root * Root * Root - 10) / (3 * Root * Root);
  Add('cube root of 10', Format('%.18g', [Root]));
end;

procedure Compiled;
begin
  Add('compiled 1/3', Format('%.18g', [CompiledThird]));
  Add('compiled 0.1+0.2', Format('%.18g', [CompiledSum]));
  Add('compiled 2.5e-3*4096-1e-20', Format('%.18g', [CompiledScaled]));
  Add('preprocessor', '{#Quotient} {#Remainder} {#Shifted} {#Mixed}');
  Add('preprocessor file time', '{#InputTime}');
end;

procedure CurStepChanged(CurStep: TSetupStep);
begin
  if CurStep <> ssPostInstall then
    exit;
  Divisions;
  Functions;
  Conversions;
  Series;
  Compiled;
  if not SaveStringToFile(ExpandConstant('{app}\numbers.txt'), Report, False) then
    RaiseException('cannot write numbers.txt');
end;
