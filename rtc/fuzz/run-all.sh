#!/bin/sh
# Builds the rtc fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each one for a while.
#   FUZZ_SECONDS        time per target (default 30)
#   RTC_FUZZ_BUILD_DIR  build folder (default build-rtc-fuzz next to rtc/)
#   JOBS                parallel compile jobs, and targets run at once (default 2)
# New inputs found go to a scratch corpus, not into the seeds in rtc/fuzz/corpus; crashes are
# kept as <build>/artifacts/<target>-crash-*. Exits non-zero when any target failed.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
rtc_dir=$(dirname "$here")
build=${RTC_FUZZ_BUILD_DIR:-$(dirname "$rtc_dir")/build-rtc-fuzz}
seconds=${FUZZ_SECONDS:-30}
jobs=${JOBS:-2}

launcher=
if command -v ccache >/dev/null 2>&1; then launcher=-DCMAKE_CXX_COMPILER_LAUNCHER=ccache; fi
cmake -S "$rtc_dir" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo $launcher \
	-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	-DRTC_BUILD_FUZZERS=ON -DRTC_BUILD_TESTS=OFF -DRTC_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs"

mkdir -p "$build/artifacts"

# run_target <binary>: one target for its time; its verdict goes to artifacts/<name>.status.
run_target() {
	name=$(basename "$1" | sed 's/^rtc_fuzz_//')
	scratch=$(mktemp -d)
	seeds="$here/corpus/$name"
	if "$1" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
		-artifact_prefix="$build/artifacts/$name-" "$scratch" ${seeds:+"$seeds"} 2>"$build/artifacts/$name.log"; then
		echo ok >"$build/artifacts/$name.status"
	else
		echo failed >"$build/artifacts/$name.status"
	fi
	rm -rf "$scratch"
}

# The targets run $jobs at a time, each on a core of its own for its full time.
running=0
for target in "$build"/fuzz/rtc_fuzz_*; do
	[ -x "$target" ] || continue
	rm -f "$build/artifacts/$(basename "$target" | sed 's/^rtc_fuzz_//').status"
	run_target "$target" &
	running=$((running + 1))
	if [ "$running" -ge "$jobs" ]; then
		wait
		running=0
	fi
done
wait

status=0
for target in "$build"/fuzz/rtc_fuzz_*; do
	[ -x "$target" ] || continue
	name=$(basename "$target" | sed 's/^rtc_fuzz_//')
	echo "== $name: ${seconds}s"
	if [ "$(cat "$build/artifacts/$name.status" 2>/dev/null)" != ok ]; then
		echo "!! $name failed; see $build/artifacts/$name.log"
		tail -n 30 "$build/artifacts/$name.log"
		status=1
	else
		grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$build/artifacts/$name.log" | sed 's/^/   /'
	fi
done
exit $status
