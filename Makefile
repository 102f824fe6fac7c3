# Two entry points: `make run` and `make test` (see README.md).
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
CTEST_FLAGS ?=

.PHONY: all bootstrap configure build test run bench clean

all: build

bootstrap:
	@bash scripts/bootstrap.sh

$(BUILD_DIR)/build.ninja: | bootstrap
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

configure: bootstrap $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600 $(CTEST_FLAGS)

run: build
	bash scripts/run-local.sh $(BUILD_DIR)

# Figures come from an optimised, uninstrumented tree of their own.
BENCH_DIR ?= build-bench
bench: bootstrap
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCORVANE_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BENCH_DIR) -j $(JOBS) --target rules_bench host_lookup_bench store_bench atscfggen_bench proxy_hit_bench held_connections_bench tavrel_plugin node
	bash scripts/bench.sh $(BENCH_DIR)

clean:
	rm -rf $(BUILD_DIR)
