# Entry points for people and CI. `make check` installs what is missing on a
# Debian machine, builds and runs every test in every configuration;
# `make test` does the host build alone; `make run` starts the controller in
# the console with a local data folder and a local platform root.
BUILD ?= build
BUILD_TYPE ?= Debug
SANITIZE ?= OFF
WERROR ?= OFF
JOBS ?= $(shell nproc)

.PHONY: deps configure build test check run bench fuzz fuzz-seeds clean

deps:
	@bash .ci/deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DVESK_SANITIZE=$(SANITIZE) -DVESK_WERROR=$(WERROR)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The controller in console mode ("q" stops it): data volume RUN_DIR, the
# unit's absolute paths under RUN_DIR/root, the cloud router and the DNS
# resolver on loopback. The unit's device id comes from the MAC address of
# eth0; a local run gets a locally administered one under the platform root
# (RUN_MAC), so it neither needs nor reads an eth0 of this machine.
RUN_DIR ?= run
RUN_ARGS ?= rp-router=127.0.0.1 dns-server=127.0.0.1
RUN_MAC ?= 02:00:00:00:00:01
# Only the program and the Modbus daemon it starts are built: the test
# binaries are not needed to run it. The daemon is linked in as the unit's
# /usr/bin/ModbusDaemon under the root. The example bundle
# (examples/example_bundle.py: a logic application and its page, certified by
# a local test master that the run's root names as the unit's master) is
# made once into RUN_DIR/bundles; a display board emulator sits at the other
# end of the display's line, keeps RUN_DIR/display.png showing the panel and
# takes the knob's input from RUN_DIR/display.keys.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target VeskCore ModbusDaemon
	@mkdir -p $(RUN_DIR)/root/sys/class/net/eth0 $(RUN_DIR)/root/usr/bin $(RUN_DIR)/root/tmp $(RUN_DIR)/root/dev
	@ln -sf "$(abspath $(BUILD))/ModbusDaemon" $(RUN_DIR)/root/usr/bin/ModbusDaemon
	@[ -s $(RUN_DIR)/root/sys/class/net/eth0/address ] || echo "$(RUN_MAC)" > $(RUN_DIR)/root/sys/class/net/eth0/address
	@/usr/bin/python3 examples/example_bundle.py $(RUN_DIR)
	@/usr/bin/python3 tests/peers/display_board.py live $(RUN_DIR)/root/dev/ttyUSB3 $(RUN_DIR)/display.png \
	  $(RUN_DIR)/display.keys & \
	  board=$$!; trap 'kill $$board 2>/dev/null' EXIT; \
	  cd $(RUN_DIR) && VESK_ROOT="$$PWD/root" "$(abspath $(BUILD))/VeskCore" $(RUN_ARGS)

# Every test in every configuration (host with sanitizers, s390x, i686).
check:
	@WERROR=$(WERROR) JOBS=$(JOBS) bash .ci/check

# libFuzzer targets under fuzz/, built with clang; each runs FUZZ_SECONDS on
# its seeds, FUZZ_JOBS of them at a time (.ci/fuzz). fuzz-seeds writes the
# seed corpora afresh from the system's own encoders.
FUZZ_SECONDS ?= 20
FUZZ_JOBS ?= 4
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_FUZZ=ON -DVESK_WERROR=$(WERROR)
	cmake --build $(BUILD)-fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash .ci/fuzz $(BUILD)-fuzz $(FUZZ_JOBS)

fuzz-seeds: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_FUZZ=ON -DVESK_WERROR=$(WERROR)
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target SeedWriter
	$(BUILD)-fuzz/SeedWriter fuzz/corpus

bench: deps
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF -DVESK_BENCH=ON
	cmake --build $(BUILD)-bench -j $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz build-host build-s390x build-i686 build-logs
