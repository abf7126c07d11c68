# Entry points for people and CI. `make check` installs what is missing on a
# Debian machine, builds and runs every test in every configuration;
# `make test` does the host build alone.
BUILD ?= build
BUILD_TYPE ?= Debug
SANITIZE ?= OFF
WERROR ?= OFF
JOBS ?= $(shell nproc)

.PHONY: deps build test check run bench clean

deps:
	@bash .ci/deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DVESK_SANITIZE=$(SANITIZE) -DVESK_WERROR=$(WERROR)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# Every test in every configuration (host with sanitizers, s390x, i686).
check:
	@WERROR=$(WERROR) JOBS=$(JOBS) bash .ci/check

bench: deps
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF -DVESK_BENCH=ON
	cmake --build $(BUILD)-bench -j $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD)-bench build-host build-s390x build-i686 build-logs
