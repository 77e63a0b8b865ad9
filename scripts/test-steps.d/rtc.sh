# Extra steps for the WebRTC library: its tests again under ASan+UBSan, and a short run of each
# libFuzzer target (clang, ASan, UBSan).

step_rtc_asan() {
  build_labelled "$prefix-asan" rtc -DDUETCAST_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
  run_ctest "$prefix-asan" -L rtc
}

step_fuzz() {
  RTC_FUZZ_BUILD_DIR="$root/$prefix-fuzz" FUZZ_SECONDS="${DUETCAST_FUZZ_SECONDS:-30}" JOBS="$jobs" \
    isolated sh "$root/rtc/fuzz/run-all.sh"
}

steps+=(rtc_asan fuzz)
