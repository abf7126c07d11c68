# Entry points for people and CI. `make test` installs what is missing on a
# Debian machine, builds and runs every test; `make run` starts the controller
# in the console with a local data folder.
BUILD ?= build
BUILD_TYPE ?= Debug
SANITIZE ?= OFF
WERROR ?= OFF
JOBS ?= $(shell nproc)

.PHONY: deps build test run bench clean

deps:
	@bash .ci/deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DVESK_SANITIZE=$(SANITIZE) -DVESK_WERROR=$(WERROR)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

bench: deps
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF -DVESK_BENCH=ON
	cmake --build $(BUILD)-bench -j $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD)-bench
