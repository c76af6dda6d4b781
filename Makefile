# The two commands of the README: `make run` and `make test`. Everything else is a step of them
# or a developer's convenience.
.PHONY: deps build run test lint asan tsan fuzz bench bench-tap bench-smoke bench-instructions bench-transport \
	soak bench-relay bench-relay-smoke bench-relay-profile package package-check package-clean-root \
	clean

JOBS ?= 2
FUZZ_SECONDS ?= 60
FUZZ_DECODER = build/fuzz/fuzz/tandrel_fuzz_decoder
BENCH_CODEC = build/bench/bench/tandrel_bench_codec

deps:
	@scripts/install-deps.sh interop

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

# Builds only the relay, so that the first start does not wait for the test suites.
run: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS) --target tandrel
	build/default/tandrel

test: build
	ctest --preset default

# clang-format in check mode over every tracked C++ file, then clang-tidy (.clang-tidy) over every
# translation unit of the relay, the tests, the benchmarks and the fuzz target, JOBS at a time;
# silent when clean (scripts/lint.sh FILE... checks only those files).
lint:
	@scripts/install-deps.sh lint
	@JOBS=$(JOBS) scripts/lint.sh

asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

# The decoder under libFuzzer: every committed regression case once, then a run bounded by
# FUZZ_SECONDS from the seed corpus. Any crash, leak, timeout or failed check fails the target;
# what it finds lands in build/fuzz/findings, new inputs in build/fuzz/corpus. Inputs may grow to
# the largest datagram a listener hands on (KXOSCListener::kMaximumDatagramSize), so that deep
# nestings and large datagrams are explored, not only libFuzzer's default of 4,096 bytes.
FUZZ_MAX_LEN = 65506

fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target tandrel_fuzz_decoder
	$(FUZZ_DECODER) fuzz/regressions/decoder/*
	mkdir -p build/fuzz/corpus/decoder build/fuzz/findings
	$(FUZZ_DECODER) -max_total_time=$(FUZZ_SECONDS) -max_len=$(FUZZ_MAX_LEN) -timeout=10 -rss_limit_mb=2048 \
		-artifact_prefix=build/fuzz/findings/ -print_final_stats=1 \
		build/fuzz/corpus/decoder fuzz/corpus/decoder

# The codec benchmark with its liblo and oscpack baselines; prints the ratio table at the end.
# Many short repetitions, interleaved at random across the cases, of which the fastest counts:
# on a shared machine some of them run undisturbed, and every codec meets the same load.
bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS) --target tandrel_bench_codec
	$(BENCH_CODEC) --benchmark_repetitions=100 --benchmark_min_time=0.005 \
		--benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true

# Builds the benchmark and runs each case very briefly: it must work, its figures mean nothing.
# The traffic monitor's cost per datagram on routing, hidden and shown.
bench-tap: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS) --target tandrel_bench_tap
	build/bench/bench/tandrel_bench_tap --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

bench-smoke: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS) --target tandrel_bench_codec
	$(BENCH_CODEC) --benchmark_min_time=0.01

# Instructions per datagram of every codec benchmark case under callgrind: independent of the
# machine's load, for comparing changes. About two minutes.
bench-instructions:
	@scripts/install-deps.sh bench
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS) --target tandrel_bench_codec
	bench/count-instructions.sh $(BENCH_CODEC)

# The transport's idle CPU (three senders' timers) and posting cost against a plain hand-off
# queue; prints Markdown tables and fails when idle reaches 1% of a core. About 15 seconds.
BENCH_TRANSPORT = build/bench/bench/transport/tandrel_bench_transport

bench-transport: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS) --target tandrel_bench_transport
	$(BENCH_TRANSPORT)

# The long soak: traffic on every route while the settings change, for SOAK_SECONDS.
SOAK_SECONDS ?= 300
soak: build
	TANDREL_SOAK_SECONDS=$(SOAK_SECONDS) build/default/tests/tandrel_tests_soak

# The relay benchmark: the shipped relay against three reference relays, interleaved round by
# round, in both directions; prints a Markdown table and keeps a copy in bench/results/.
# ROUNDS=5 for more rounds. It raises its own priority a little (as root) so that other work on
# the machine disturbs every relay less; the run is bounded (about twenty-five minutes for three
# rounds, the flood included).
ROUNDS ?= 3
BENCH_RELAY = build/bench/bench/relay/tandrel_bench_relay
RELAY_BENCH_TARGETS = tandrel_bench_relay tandrel

bench-relay: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS) --target $(RELAY_BENCH_TARGETS)
	mkdir -p bench/results
	results=bench/results/relay-$$(date +%Y%m%d-%H%M).md; \
	$(if $(filter 0,$(shell id -u)),nice -n -5) $(BENCH_RELAY) \
		--tandrel build/bench/tandrel --rounds $(ROUNDS) >$$results; \
	status=$$?; cat $$results; exit $$status

# A pass of a few seconds that checks the benchmark still builds and runs; it asserts no figure.
bench-relay-smoke: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS) --target $(RELAY_BENCH_TARGETS)
	$(BENCH_RELAY) --tandrel build/bench/tandrel --smoke

# Where the relay's time goes, for the relay benchmark's figures: user-space instructions per
# relayed datagram under callgrind (one at a time, then in bursts of 64), and the scheduler's own
# record of the relay's threads at 5,000 datagrams/s, for the shipped relay and the hand-off
# forwarder (perf sched). About two minutes; asserts nothing.
bench-relay-profile:
	@scripts/install-deps.sh bench
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS) --target $(RELAY_BENCH_TARGETS)
	bench/relay/profile/instructions_per_datagram.py build/bench/tandrel
	bench/relay/profile/instructions_per_datagram.py build/bench/tandrel --burst 64 --count 3200
	bench/relay/profile/sched_attribution.py $(BENCH_RELAY) --tandrel build/bench/tandrel
	bench/relay/profile/sched_attribution.py $(BENCH_RELAY) --relay hand-off

# The Debian package: build/package/tandrel_<version>_<arch>.deb, unsigned, binary only. It is
# built from a copy of the files git knows (committed or not, ignored ones left out), so that
# the source tree stays clean; a version that differs from debian/changelog fails the build.
PACKAGE_DIR = build/package

package:
	@scripts/install-deps.sh package
	rm -rf $(PACKAGE_DIR)
	mkdir -p $(PACKAGE_DIR)/source
	git ls-files -z --cached --others --exclude-standard | \
		xargs -0 sh -c 'for f; do [ -e "$$f" ] && printf "%s\0" "$$f"; done' copy | \
		tar --null -T - -cf - | tar -xf - -C $(PACKAGE_DIR)/source
	cd $(PACKAGE_DIR)/source && dpkg-buildpackage --build=binary --no-sign -j$(JOBS)
	@ls $(PACKAGE_DIR)/*.deb

# The package through lintian and the desktop validators, its relay unpacked and then installed
# in a throwaway root (debian/check-package).
package-check: package
	@scripts/install-deps.sh interop
	debian/check-package $(PACKAGE_DIR)

# For the release checklist: the package installed with apt into a minimal Debian made by
# debootstrap, which downloads about 110 MB (see the README's Install section).
package-clean-root: package
	debian/check-package --clean-root $(PACKAGE_DIR)

clean:
	rm -rf build
