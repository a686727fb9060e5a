# The two commands of the README: `make run` and `make test`. Both install what is missing first.
# `make install` and `make deb` put the service on a machine.
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
DEB_BUILD_DIR ?= build-deb
CONFIG ?= examples/vantrel.yaml
PREFIX ?= /usr/local
DESTDIR ?=
# The version compiled into the binary and given to the package; from git when not set.
VERSION ?= $(shell git log -1 --format='0~git%cd.%h' --date=format:%Y%m%d 2>/dev/null)

.PHONY: all deps build run test bench peer-bench fuzz fuzz-run install deb clean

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

# The peer benchmark: vantrel against Debian's rsyslog and syslog-ng (unpacked
# into build-peers/, never installed) over loopback TCP, with the same corpus
# and rules; prints messages/s, CPU seconds per million messages, peak RSS and
# alert latency. About 2 minutes by default; options through PEER_BENCH_ARGS,
# e.g. PEER_BENCH_ARGS="--rules 10,100,1000" (see bench/peers/run --help).
PEER_BENCH_ARGS ?=

peer-bench:
	./scripts/install-deps python3
	./bench/peers/run $(PEER_BENCH_ARGS)

# libFuzzer targets (clang), one per input that comes from outside or from
# disk: fuzz/<name>_fuzz.cc with its seed corpus in fuzz/corpus/<name>_fuzz/.
# A new file there is a new target.
FUZZ_TARGETS = $(sort $(basename $(notdir $(wildcard fuzz/*_fuzz.cc))))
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

# The binary, vantrel(8), the systemd unit and sysusers.d entry below PREFIX;
# /etc/vantrel/vantrel.yaml and vantrel.env unless they exist (below PREFIX
# for prefixes other than /usr and /usr/local). On the real system (no
# DESTDIR) it then creates the user and lets systemd see the unit; it neither
# enables nor starts the service.
install: build
	cmake --build $(BUILD_DIR) -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix $(PREFIX) --component service
	@if [ -z "$(DESTDIR)" ]; then \
	  if command -v systemd-sysusers >/dev/null 2>&1; then systemd-sysusers $(PREFIX)/lib/sysusers.d/vantrel.conf; fi; \
	  if [ -d /run/systemd/system ]; then systemctl daemon-reload; fi; \
	fi

# A Debian package of the same files (CPack), with its library dependencies
# from dpkg-shlibdeps; maintainer scripts in packaging/debian/. Built as `make
# build` builds (-O2; GCC 12 gives false -Wrestrict errors at -O3), then
# stripped.
deb:
	./scripts/install-deps dpkg-dev
	cmake -S . -B $(DEB_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_TESTS=OFF -DVANTREL_VERSION="$(VERSION)"
	cmake --build $(DEB_BUILD_DIR) -j $(JOBS)
	cd $(DEB_BUILD_DIR) && cpack -G DEB
	@ls -1 $(DEB_BUILD_DIR)/*.deb

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(DEB_BUILD_DIR) build-bench build-fuzz build-peers
