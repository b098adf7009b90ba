# Sourced by the benchmark scripts: the reference every figure is printed
# beside, so that figures taken on a busy machine can be compared.
# sha256_reference FILE times `sha256sum FILE` five times (the file read once
# before, so it comes from the page cache), sets sha_ms to the median in
# milliseconds and prints it.
sha256_reference() {
  local times=() t0 t1
  cat "$1" > /dev/null
  for _ in 1 2 3 4 5; do
    t0=$(date +%s%N)
    sha256sum "$1" > /dev/null
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000000)))
  done
  sha_ms=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
  echo "sha256sum of the document: median ${sha_ms} ms of 5 (${times[*]} ms)"
}
