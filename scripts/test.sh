#!/usr/bin/env bash
# Every check of the project: dependencies, the four presets built with warnings as errors, the
# unit tests of release, asan and i686-linux, the fuzz targets for a fixed number of executions,
# the concurrency test under ThreadSanitizer, the Windows DLL's exports, imports and resources,
# and the Wine tests when they exist. Ends with "N passed, N failed"; exits non-zero on a failure.
set -uo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# Where the presets build; another root keeps a developer's own build folders apart.
root=${PRENDLE_BUILD_ROOT:-build}
export PRENDLE_BUILD_ROOT=$root
logs=$root/logs
passed=0
failed=0

Pass() { passed=$((passed + 1)); echo "PASS: $1"; }
Fail() { failed=$((failed + 1)); echo "FAIL: $1"; }
Summary() {
  echo "$passed passed, $failed failed"
  [[ $failed -eq 0 ]]
}

# Runs a command with its output in a log, shown in part when it fails.
Logged() {
  local name=$1 log=$logs/$1.log start=$SECONDS
  shift
  if "$@" >"$log" 2>&1; then
    echo "  $name: $((SECONDS - start)) s"
    return 0
  fi
  echo "  $name failed after $((SECONDS - start)) s; end of $log:"
  tail -n 60 "$log" | sed 's/^/    /'
  return 1
}

if ! bash scripts/setup-deps.sh; then
  Fail "setup-deps"
  Summary
  exit 1
fi
mkdir -p "$logs"

# Hosts reach the effect through the public header and the in-process face (plugin/instance.h)
# only: nothing under hosts/ includes the effect's, the renderer's or the platform's headers.
reaching=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](\.\./)*(src/)?(effect|render|platform)/' hosts/)
if [[ -z $reaching ]]; then
  Pass "hosts include no effect, render or platform headers"
else
  Fail "hosts include effect, render or platform headers:"
  sed 's/^/    /' <<<"$reaching"
fi

# The layers as the includes draw them: no arrow up (hence no circle), hosts only through their faces.
if layers=$(python3 scripts/layers.py 2>&1); then
  Pass "layers: no include runs upward"
else
  Fail "layers: includes run upward or past a host's faces:"
  grep '^FAULT' <<<"$layers" | sed 's/^/    /'
fi

declare -A built
for preset in release asan i686-linux mingw-i686; do
  if Logged "configure-$preset" cmake --preset "$preset" -B "$root/$preset" -DPRENDLE_WERROR=ON &&
     Logged "build-$preset" cmake --build "$root/$preset" -j "$jobs"; then
    Pass "build $preset"
    built[$preset]=1
  else
    Fail "build $preset"
  fi
done

# ctest closes with "N% tests passed, F tests failed out of T"; each test counts once here.
for preset in release asan i686-linux; do
  if [[ -z ${built[$preset]:-} ]]; then
    Fail "tests $preset (not built)"
    continue
  fi
  log=$logs/ctest-$preset.log
  ctest --test-dir "$root/$preset" --output-on-failure -j "$jobs" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    f=${BASH_REMATCH[1]}
    t=${BASH_REMATCH[2]}
    passed=$((passed + t - f))
    failed=$((failed + f))
    if [[ $t -eq 0 ]]; then Fail "tests $preset: no test ran"; fi
    if [[ $status -ne 0 && $f -eq 0 ]]; then Fail "tests $preset: ctest exit $status"; fi
  else
    Fail "tests $preset: no ctest summary (exit $status)"
  fi
done

# The libFuzzer targets, each for a fixed number of executions from its seed corpus.
if Logged configure-fuzz cmake --preset fuzz -B "$root/fuzz" -DPRENDLE_WERROR=ON &&
   Logged build-fuzz cmake --build "$root/fuzz" -j "$jobs" --target fuzz_apply fuzz_frei0r; then
  Pass "build fuzz"
  start=$SECONDS
  if bash fuzz/run.sh; then Pass "fuzz targets ($((SECONDS - start)) s)"; else Fail "fuzz targets"; fi
else
  Fail "build fuzz"
fi

# The concurrency test under ThreadSanitizer, and the frei0r plug-in's API test (one instance
# called from several threads at once, as MLT's slice threading calls it): only those tests and
# what they link are built.
if Logged configure-tsan cmake --preset tsan -B "$root/tsan" -DPRENDLE_WERROR=ON &&
   Logged build-tsan cmake --build "$root/tsan" -j "$jobs" --target test_concurrency \
     $(test -f /usr/include/frei0r.h && echo test_frei0r_api); then
  Pass "build tsan"
  if Logged ctest-tsan ctest --test-dir "$root/tsan" --output-on-failure -R '^(concurrency|frei0r_api)$'; then
    Pass "concurrency under ThreadSanitizer"
  else
    Fail "concurrency under ThreadSanitizer"
  fi
else
  Fail "build tsan"
fi

# Bytes as " hh hh ...", so a match can only start on a byte boundary.
Hex() { od -An -tx1 -v | tr -d '\n'; }
# The UTF-16LE form of a text, as the resource section holds it.
Utf16Hex() { printf '%s' "$1" | iconv -f UTF-8 -t UTF-16LE | Hex; }
HasBytes() { grep -qF -- "$2" "$1"; }

CheckDll() {
  local dll=$root/mingw-i686/prendle.vfx dump exports imports hex=$logs/prendle.vfx.hex ok=0
  [[ -f $dll ]] || { echo "  no $dll"; return 1; }
  dump=$(i686-w64-mingw32-objdump -p "$dll") || return 1
  if ! grep -q 'file format pei-i386' <<<"$dump" || ! grep -qE 'Magic[[:space:]]+010b[[:space:]]+\(PE32\)' <<<"$dump"; then
    echo "  not a PE32 i386 image"; ok=1
  fi
  # IMAGE_FILE_DLL (0x2000) in the file header's characteristics.
  local characteristics
  characteristics=$(awk '/^Characteristics/ {print $2; exit}' <<<"$dump")
  if (( (characteristics & 0x2000) == 0 )); then echo "  not a DLL (characteristics $characteristics)"; ok=1; fi

  exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | awk '/^\t\[/ {print $NF}' | sort | tr '\n' ' ')
  echo "  exports: $exports"
  [[ $exports == "vxDLLApplyEffect vxDLLGetEffInfo " ]] || { echo "  wrong exports"; ok=1; }

  imports=$(awk '/DLL Name:/ {print $3}' <<<"$dump" | tr '\n' ' ')
  echo "  imports: $imports"
  local name
  for name in $imports; do
    case ${name,,} in
      kernel32.dll | user32.dll | gdi32.dll | msvcrt.dll | advapi32.dll | ntdll.dll | api-ms-win-*) ;;
      *) echo "  imports a non-system DLL: $name"; ok=1 ;;
    esac
  done

  # Resource directory: string table (type 6) and version (type 16), language 0x0409.
  local tree
  tree=$(sed -n '/The .rsrc Resource Directory section/,/Resources start at/p' <<<"$dump")
  for want in 'Entry: ID: 0x000006' 'Entry: ID: 0x000010' 'Entry: ID: 0x000409'; do
    grep -q "$want" <<<"$tree" || { echo "  resource directory lacks '$want'"; ok=1; }
  done
  Hex <"$dll" >"$hex"
  local text
  for text in "Va apparaît sur les faces d'une boîte qui se replie et s'envole hors de l'image." \
              "Carvelle-3D" "040904B0" "FileDescription" "effect plug-in DLL" "2, 0, 0, 0"; do
    HasBytes "$hex" "$(Utf16Hex "$text")" || { echo "  resources lack \"$text\""; ok=1; }
  done
  # "î" must be the one character U+00EE, not the two of its UTF-8 bytes read as code page 1252.
  ! HasBytes "$hex" "$(Utf16Hex "apparaÃ®t")" || { echo "  string table holds UTF-8 bytes as characters"; ok=1; }
  # VS_FIXEDFILEINFO: signature, structure version, file and product version 2.0.0.0, flags mask
  # 0x3F, flags 0, VOS__WINDOWS32, VFT_DLL, no subtype.
  HasBytes "$hex" "$(printf '\xbd\x04\xef\xfe\0\0\1\0\0\0\2\0\0\0\0\0\0\0\2\0\0\0\0\0\x3f\0\0\0\0\0\0\0\4\0\0\0\2\0\0\0\0\0\0\0' | Hex)" ||
    { echo "  version resource numbers differ"; ok=1; }
  # The Translation value: language 0x0409, code page 1200, after the key's NUL and its padding to 4 bytes.
  HasBytes "$hex" "$(Utf16Hex Translation) 00 00 00 00 09 04 b0 04" || { echo "  no translation 0x409, 1200"; ok=1; }
  return $ok
}

if [[ -n ${built[mingw-i686]:-} ]]; then
  echo "Windows DLL checks:"
  if CheckDll; then Pass "mingw-i686 DLL exports, imports and resources"; else Fail "mingw-i686 DLL exports, imports and resources"; fi
fi

if [[ -f tests/wine/run.sh ]]; then
  if bash tests/wine/run.sh; then Pass "wine tests"; else Fail "wine tests"; fi
fi

Summary
