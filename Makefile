# The two commands of the README: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
CONFIG ?= examples/vantrel.yaml

.PHONY: all deps build run test bench fuzz fuzz-run clean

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

# libFuzzer targets (clang), one per input that comes from outside or from
# disk: fuzz/<name>_fuzz.cc with its seed corpus in fuzz/corpus/<name>_fuzz/.
FUZZ_TARGETS = frame_scanner_fuzz parser_fuzz rfc3164_fuzz config_fuzz notification_fuzz buffer_file_fuzz \
	chat_reply_fuzz state_file_fuzz
FUZZ_SECONDS ?= 60

fuzz:
	./scripts/install-deps clang libclang-rt-14-dev
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_TESTS=OFF -DVANTREL_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)

# Runs every fuzz target for FUZZ_SECONDS each, new inputs going to a scratch
# corpus under build-fuzz/ so the committed seeds stay as they are. Stops at
# the first finding (libFuzzer writes the crashing input to the working
# directory).
fuzz-run: fuzz
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t; \
	  echo "== $$t ($(FUZZ_SECONDS) s)"; \
	  ./build-fuzz/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    build-fuzz/corpus/$$t fuzz/corpus/$$t > build-fuzz/$$t.log 2>&1 || { tail -40 build-fuzz/$$t.log; exit 1; }; \
	  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' build-fuzz/$$t.log; \
	done

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) build-bench build-fuzz
