# The two commands of the README: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
CONFIG ?= examples/vantrel.yaml

.PHONY: all deps build run test bench fuzz clean

all: build

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS) --target vantrel

run: build
	mkdir -p var/rocketchat_buffer
	./$(BUILD_DIR)/vantrel --config $(CONFIG)

test: deps
	cmake -S . -B $(TEST_BUILD_DIR) -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON -DVANTREL_TESTS=ON
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)
	cd $(TEST_BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_BENCH=ON
	cmake --build build-bench -j $(JOBS)

# libFuzzer targets (clang) for the frame scanner, the syslog parser, the
# notification JSON and the buffer files; run e.g. with a scratch corpus first,
# so the committed seeds stay as they are:
#   ./build-fuzz/fuzz/buffer_file_fuzz -max_total_time=180 /tmp/corpus fuzz/corpus/buffer_file_fuzz
fuzz:
	./scripts/install-deps clang libclang-rt-14-dev
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_TESTS=OFF -DVANTREL_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target frame_scanner_fuzz parser_fuzz notification_fuzz buffer_file_fuzz

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) build-bench build-fuzz
