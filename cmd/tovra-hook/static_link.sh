#!/bin/bash
# Link launcher of the hook program: runs the link command it is given with
# the shared forms of libraries dropped. The build's package targets carry
# the shared libraries for every other program; the hook program links as
# one static position-independent image and brings the static forms itself
# (CMakeLists.txt), so a shared path on its line would only make the link
# fail.
#
# The linker writes its output in many small pieces, and a program file
# written so takes its text faults more slowly than the same bytes copied in
# one pass (the kernel's fault-around walks many more page-cache entries; a
# run of the hook took ~0.4 ms more). The image is linked beside its place,
# copied there in 16 MiB writes (the page cache then holds its code in large
# pages, which the kernel can map whole), and the copy renamed over the old
# file, so a hook that is running keeps its own.
args=()
out=""
prev=""
for a in "$@"; do
  case "$a" in
    /*.so | /*.so.*) ;;
    *)
      if [ "$prev" = "-o" ] && [ -z "$out" ]; then
        out="$a"
        args+=("$a.linked")
      else
        args+=("$a")
      fi
      ;;
  esac
  prev="$a"
done
if [ -z "$out" ]; then
  exec "${args[@]}"
fi
rm -f "$out.linked" "$out.copy"
"${args[@]}" || exit $?
dd if="$out.linked" of="$out.copy" bs=16M status=none || exit $?
chmod --reference="$out.linked" "$out.copy" || exit $?
rm -f "$out.linked"
mv -f "$out.copy" "$out"
