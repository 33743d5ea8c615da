# The two commands of the README are `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
HEADLESS ?=

.PHONY: bootstrap build run test bench soak sanitize tsan fuzz clean

# Quick when everything is there; as another user than root it names what is missing.
bootstrap:
	tools/bootstrap

build: bootstrap
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	HEADLESS=$(HEADLESS) BUILD=$(BUILD) tools/run-local

test: build
	JOBS=$(JOBS) tools/run-tests $(BUILD)

# Throughput against curl and rclone on loopback (and with a far farm's
# delay), planning, walks and loopback servers; not part of `make test`,
# which only builds them. Every row in interleaved rounds (BENCH_ROUNDS, at
# least 3; a benchmark may take more by default), the load beside each; the
# goals of every benchmark end up in one Markdown table, printed at the end
# and kept in $(BUILD)/bench-goals.md.
BENCH_ROUNDS ?=
BENCH_ENV = PMF_TEST_BINARY_DIR=$(abspath $(BUILD)) PMF_BENCH_GOALS=$(abspath $(BUILD))/bench-goals.rows \
	$(if $(BENCH_ROUNDS),PMF_BENCH_ROUNDS=$(BENCH_ROUNDS))
BENCHES = upload_throughput upload_slow_line download_throughput wan_throughput transfers_recorder_load start_check \
	folder_walk upload_start_planning spaces_plan realtime_reconcile bridge_status_polls loopback_crowd submission_memory \
	dcc_detect plugin_install plugin_plan auto_download window_responsiveness
bench: build
	rm -f $(BUILD)/bench-goals.rows
	for b in $(BENCHES); do echo "== $$b"; $(BENCH_ENV) $(BUILD)/bench/$$b || failed="$$failed $$b"; done; \
	{ printf 'goals of make bench, %s, %s cores\n\n' "$$(date -u +%Y-%m-%dT%H:%MZ)" "$$(nproc)"; \
	  printf '| benchmark | row | goal | median | [best, worst] | limit | status | load |\n|---|---|---|---|---|---|---|---|\n'; \
	  cat $(BUILD)/bench-goals.rows; } > $(BUILD)/bench-goals.md; \
	echo; cat $(BUILD)/bench-goals.md; \
	if [ -n "$$failed" ]; then echo "benchmarks that failed:$$failed"; exit 1; fi

# Crash soak: uploads and downloads under random faults, the child killed at
# random moments, every object and file compared at the end. Not part of
# `make test` nor `make bench`. SOAK_ROUNDS (default 50), SOAK_SEED.
SOAK_ROUNDS ?= 50
soak: build
	cmake --build $(BUILD) -j $(JOBS) --target soak
	PMF_TEST_BINARY_DIR=$(abspath $(BUILD)) $(BUILD)/bench/soak --rounds $(SOAK_ROUNDS) $(if $(SOAK_SEED),--seed $(SOAK_SEED))

sanitize:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DPMF_SANITIZE=address -DPMF_BUILD_GTK=OFF"

tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DPMF_SANITIZE=thread -DPMF_BUILD_GTK=OFF"

# The libFuzzer targets of fuzz/ (the embedded page does not matter to them:
# the small fixture page spares the npm build), then one replay of their corpora.
# Run one with e.g. build-fuzz/fuzz/s3_listing_fuzz fuzz/corpus/s3_listing -max_total_time=60
fuzz: bootstrap
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 \
	  -DPMF_FUZZ=ON -DPMF_BUILD_GTK=OFF -DPMF_BUILD_UI=OFF -DPMF_DIST_DIR=$(CURDIR)/tests/fixtures/page
	cmake --build build-fuzz -j $(JOBS)
	ctest --test-dir build-fuzz --output-on-failure -j $(JOBS)

clean:
	rm -rf build build-asan build-tsan build-fuzz dist
