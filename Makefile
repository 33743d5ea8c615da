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
	tools/run-tests $(BUILD)

# Throughput against curl and rclone on loopback (and with a far farm's
# delay); not part of `make test`, which only builds them.
bench: build
	PMF_TEST_BINARY_DIR=$(abspath $(BUILD)) $(BUILD)/bench/upload_throughput
	PMF_TEST_BINARY_DIR=$(abspath $(BUILD)) $(BUILD)/bench/upload_slow_line
	PMF_TEST_BINARY_DIR=$(abspath $(BUILD)) $(BUILD)/bench/download_throughput
	PMF_TEST_BINARY_DIR=$(abspath $(BUILD)) $(BUILD)/bench/wan_throughput
	$(BUILD)/bench/transfers_recorder_load
	$(BUILD)/bench/start_check
	$(BUILD)/bench/folder_walk
	PMF_TEST_BINARY_DIR=$(abspath $(BUILD)) $(BUILD)/bench/upload_start_planning
	$(BUILD)/bench/spaces_plan
	PMF_TEST_BINARY_DIR=$(abspath $(BUILD)) $(BUILD)/bench/realtime_reconcile
	$(BUILD)/bench/bridge_status_polls
	$(BUILD)/bench/loopback_crowd
	PMF_TEST_BINARY_DIR=$(abspath $(BUILD)) $(BUILD)/bench/dcc_detect
	PMF_TEST_BINARY_DIR=$(abspath $(BUILD)) $(BUILD)/bench/plugin_install
	PMF_TEST_BINARY_DIR=$(abspath $(BUILD)) $(BUILD)/bench/plugin_plan
	PMF_TEST_BINARY_DIR=$(abspath $(BUILD)) $(BUILD)/bench/auto_download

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
