' Currency arithmetic (oleaut32's VarCy* functions, whose conversions test the
' FPU's status flags), VBScript's math functions and its number formatting.
Dim c, d, v
c = CCur(1234.5678)
d = CCur(-0.00015)
WScript.Echo c * 3, c / 7, c + d, c - d, c * d, c * c, Round(c, 2), CCur(2.5) * CCur(2.5)
WScript.Echo CCur(0.00005) + c, CCur(-0.00005) - c, CCur(1.23456789), CCur(-2.5) / 3, Abs(d), -c
WScript.Echo FormatCurrency(c * 1.5), FormatNumber(c / 3, 6), FormatPercent(0.123456, 3)
WScript.Echo CDbl(c) ^ 0.5, Sin(1), Cos(2), Tan(0.5), Atn(1) * 4, Exp(2), Log(10), Sqr(2)
WScript.Echo Int(-2.5), Fix(-2.5), CLng(2.5), CLng(3.5), CInt(-2.5), 1 / 3, 2 ^ 70, CSng(1 / 3)
WScript.Echo 7 Mod 3, -7 \ 2, Hex(255), Oct(64), CDbl("1.5E-7") * 3, 1E+300 * 10
' Overflows and invalid conversions: the error, or the value.
On Error Resume Next
For Each v In Array(1E+20, -1E+20, 922337203685477, -922337203685477, "922337203685477.5807", 1E+300)
  Err.Clear
  c = CCur(v)
  If Err.Number = 0 Then WScript.Echo "CCur(" & v & ") =", c Else WScript.Echo "CCur(" & v & "): error", Err.Number
  Err.Clear
  c = CCur(v) * 100
  If Err.Number = 0 Then WScript.Echo "CCur(" & v & ") * 100 =", c Else WScript.Echo "CCur(" & v & ") * 100: error", Err.Number
Next
