# Sourced by the bench scripts: installs what they need (the show's build
# packages, Google Benchmark, gnuplot for the pictures) through
# scripts/setup.sh, which skips what is present and runs as root or through
# sudo, then configures the `bench` preset into build-bench/ (or
# $QUILLON_BENCH_DIR) and builds the targets named in "$@" with at most two
# jobs. Sets $build to the build folder.
QUILLON_EXTRA_PACKAGES="${QUILLON_EXTRA_PACKAGES:-} libbenchmark-dev gnuplot-nox" bash scripts/setup.sh show
build="${QUILLON_BENCH_DIR:-build-bench}"
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" -j"$(( $(nproc) < 2 ? $(nproc) : 2 ))" --target "$@"
