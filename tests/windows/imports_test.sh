#!/bin/sh
# imports_test.sh <objdump> <program.exe> <gui|console> [<product name>]: the program is a 64-bit
# PE of the given subsystem that imports Windows system DLLs only (no C++ run-time, thread or
# library DLL of ours); with a product name, it carries a version resource that names it.
set -eu
objdump=$1 program=$2 subsystem=$3 product=${4:-}
headers=$("$objdump" -p "$program")
fail=0
echo "$headers" | grep -q "^Magic.*020b" || { echo "$program: not PE32+"; fail=1; }
case $subsystem in
  gui) want="(Windows GUI)" ;;
  console) want="(Windows CUI)" ;;
esac
echo "$headers" | grep -q "^Subsystem.*$want" || { echo "$program: subsystem is not $want"; fail=1; }
# The DLLs every Windows has (or Wine provides as such); anything else would have to ship beside it.
system="advapi32 bcrypt comctl32 comdlg32 crypt32 dwrite d2d1 dxgi gdi32 imm32 iphlpapi kernel32
  msvcrt ole32 oleaut32 rpcrt4 shell32 shlwapi user32 uxtheme version wininet winmm ws2_32 wsock32"
for dll in $(echo "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z'); do
  case " $(echo $system) " in
    *" ${dll%.dll} "*) echo "imports $dll" ;;
    *) case $dll in
         api-ms-win-*) echo "imports $dll" ;;
         *) echo "$program: imports $dll, which is not a Windows system DLL"; fail=1 ;;
       esac ;;
  esac
done
if [ -n "$product" ]; then
  # RT_VERSION (16) among the resource types; its strings are UTF-16.
  echo "$headers" | grep -Eq '^[0-9a-f]+   Entry: ID: 0x000010,' || { echo "$program: no version resource"; fail=1; }
  strings=${objdump%objdump}strings
  "$strings" -e l "$program" | grep -qx "$product" || { echo "$program: the version resource does not name $product"; fail=1; }
fi
exit $fail
