// Math functions (ucrtbase's) and JScript's number to text conversions.
var x = [0, 0.5, 1, Math.PI / 3, 2.5, -3.75, 1e-300, 123456.789];
for (var i = 0; i < x.length; i++) {
  var v = x[i];
  WScript.Echo(v, Math.sin(v), Math.cos(v), Math.tan(v), Math.exp(v), Math.sqrt(Math.abs(v)),
               Math.atan(v), Math.atan2(v, 2), Math.pow(Math.abs(v), 1.5), Math.floor(v),
               Math.round(v), Math.log(Math.abs(v) + 1));
}
WScript.Echo(Math.acos(0.3), Math.asin(-0.7), Math.pow(2, 0.5), Math.pow(10, 308) * 10, -1 / 0);
WScript.Echo((1 / 3).toFixed(10), (123.456).toExponential(4), (0.000123).toPrecision(2),
             (255).toString(16), (1e21).toString(), 0.1 + 0.2, 5e-324, parseFloat("3.14abc"));
WScript.Echo(Math.sqrt(-1), Math.max(1, 2.5, -3), Math.min(), 9007199254740993, 1.7976931348623157e308);
